// The binary contract the host relies on: record layouts and the vtable slot
// of every operation it calls.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "extension/extension_audio_filter.h"
#include "extension/extension_provider_base.h"
#include "extension/extension_video_filter.h"
#include "extension/extension_video_sink.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "host/audio_frame.h"
#include "host/extension_entry.h"
#include "host/extension_provider.h"
#include "host/media_filters.h"
#include "host/video_frame.h"

namespace {

using zorvan::RefCountedObject;
using zorvan::RefCountInterface;
using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::media::base::VideoFrame;
using namespace zorvan::rtc;
using namespace zorvan::rtc::extension;

// These offsets are fixed by the host, so a field that is added, resized or moved in the record
// must stop the build rather than shift what the other side reads.
static_assert(offsetof(AudioPcmFrame, hostValue1) == 0, "");
static_assert(offsetof(AudioPcmFrame, samplesPerChannel) == 8, "");
static_assert(offsetof(AudioPcmFrame, hostValue2) == 16, "");
static_assert(offsetof(AudioPcmFrame, channelCount) == 24, "");
static_assert(offsetof(AudioPcmFrame, bytesPerSample) == 32, "");
// The samples start right after the 4-byte field at 32, with no padding between them.
static_assert(offsetof(AudioPcmFrame, data) == 36, "");
static_assert(sizeof(AudioPcmFrame::data) == 3840 * sizeof(int16_t), "");
// 36 bytes of header and 7680 bytes of samples make 7716, which the 8-byte alignment of the 64-bit
// fields rounds up to 7720.
static_assert(sizeof(AudioPcmFrame) == 7720, "");
static_assert(zorvan::media::base::kMaxAudioSamples == 3840, "");

// Three 4-byte numbers without padding.
static_assert(sizeof(ProviderVersion) == 12, "");
static_assert(offsetof(ProviderVersion, minor) == 4, "");
static_assert(offsetof(ProviderVersion, patch) == 8, "");
static_assert(sizeof(IExtensionProvider::ExtensionMetaInfo::type) == 4, "");
static_assert(sizeof(ExtensionContext::type) == 4, "");
// Codes the host sends cross as 32-bit values, named or not.
static_assert(std::is_same<std::underlying_type_t<IExtensionProvider::ExtensionType>, int32_t>::value, "");
// An enum with a fixed underlying type can hold every value of that type, so a code without an
// enumerator is still a valid value when it arrives.
static_assert(std::is_same<std::underlying_type_t<IExtensionVideoFilter::ProcessMode>, int32_t>::value, "");
static_assert(std::is_same<std::underlying_type_t<VideoFrameData::Type>, int32_t>::value, "");
static_assert(std::is_same<std::underlying_type_t<RawPixelBuffer::Format>, int32_t>::value, "");

// Handles cross the boundary by value and hold nothing but the pointer.
static_assert(sizeof(zorvan_refptr<IVideoFrame>) == sizeof(void*), "");

// The numbers themselves cross the boundary, so reordering or inserting enumerators would change
// what the other side understands even though the code here still compiles.
static_assert(zorvan::kDestroyed == 0 && zorvan::kStillReferenced == 1, "");
static_assert(IExtensionProvider::kAudioFilter == 0, "");
static_assert(IExtensionProvider::kUnknownExtension == 5, "");
static_assert(IExtensionVideoFilter::kSync == 0 && IExtensionVideoFilter::kAsync == 1, "");
// The frame answers the host reads: the filter's 0 means delivered, the
// sink's 1 means processed.
static_assert(kDelivered == 0 && kNotDelivered == 1, "");
static_assert(kFrameProcessed == 1 && kFrameNotProcessed == 0, "");

// The largest size_t can't match an expected slot, so an operation that stops being virtual fails
// its comparison instead of passing by chance.
constexpr size_t kNotVirtual = static_cast<size_t>(-1);

// Where a virtual call finds its function: the entry in the vtable, and how far the object pointer
// moves first.
struct Slot {
  size_t index;       // vtable slot, counting from 0
  ptrdiff_t adjust;   // this-adjustment; 0 for an operation of the primary vtable
};

// Reads a pointer to virtual member function as the Itanium C++ ABI lays it
// out: the first word is 1 + the byte offset into the vtable; the ARM variant
// keeps the plain offset there and marks "virtual" in the low bit of the
// adjustment word instead.
template <class Pmf>
Slot slotOf(Pmf pmf) {
  // An ABI with member pointers of another size stops the build here, before the words below could
  // be misread.
  static_assert(sizeof(Pmf) == 2 * sizeof(uintptr_t), "two-word member pointer");
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // A member function pointer can't be cast to integers, so its bytes are copied into two words of
  // the same size.
  std::memcpy(&rep, &pmf, sizeof rep);
#if defined(__aarch64__) || defined(__arm__)
  // The adjustment is stored doubled to make room for the flag bit, so it is shifted back in both
  // returns.
  if ((rep.adj & 1) == 0) return {kNotVirtual, rep.adj >> 1};
  // Slot 5 with 8-byte pointers is stored as offset 40 and adjustment word 1, which gives 40 / 8 =
  // 5 and 1 >> 1 = 0.
  return {rep.ptr / sizeof(void*), rep.adj >> 1};
#else
  if ((rep.ptr & 1) == 0) return {kNotVirtual, rep.adj};
  // Slot 5 with 8-byte pointers is stored as 41, which gives (41 - 1) / 8 = 5. The adjustment word
  // is used as it is.
  return {(rep.ptr - 1) / sizeof(void*), rep.adj};
#endif
}

struct SlotCase {
  const char* operation;
  Slot slot;
  size_t expected;
};

// EXPECT rather than ASSERT, so one run lists every operation that has moved, each by name.
void expectSlots(const std::vector<SlotCase>& cases) {
  for (const SlotCase& c : cases) {
    EXPECT_EQ(c.slot.index, c.expected) << c.operation;
    // A non-zero adjustment would mean that the index counts in a secondary vtable, where an equal
    // number proves nothing about the primary one.
    EXPECT_EQ(c.slot.adjust, 0) << c.operation;
  }
}

// Slots 0-2 are the reference counting, 3-4 the complete and the deleting
// destructor.
template <class I>
std::vector<SlotCase> refCounting() {
  // A destructor's address can't be taken, so slots 3 and 4 have no entry here. They show
  // indirectly, in that the first operation of each interface below is expected at 5.
  return {{"AddRef", slotOf(&I::AddRef), 0},
          {"Release", slotOf(&I::Release), 1},
          {"HasOneRef", slotOf(&I::HasOneRef), 2}};
}

template <class I>
std::vector<SlotCase> with(std::vector<SlotCase> head, std::vector<SlotCase> tail) {
  // `head` is a copy and may grow. The expected numbers are absolute slots, so joining the lists
  // renumbers nothing.
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(HostVtable, RefCountInterfaceCountsFirst) { expectSlots(refCounting<RefCountInterface>()); }

TEST(HostVtable, AudioFilterInHostOrder) {
  using I = IAudioFilter;
  // Slots follow declaration order, so a virtual function may only be added at the end. One
  // inserted before setEnabled, for example, would push it from 8 to 9, and a host calling slot 8
  // would reach the new function instead.
  expectSlots(with<I>(refCounting<I>(),
                      {{"adaptAudioFrame", slotOf(&I::adaptAudioFrame), 5},
                       {"getPreferredSampleRate", slotOf(&I::getPreferredSampleRate), 6},
                       {"getPreferredChannelNumbers", slotOf(&I::getPreferredChannelNumbers), 7},
                       {"setEnabled", slotOf(&I::setEnabled), 8},
                       {"isEnabled", slotOf(&I::isEnabled), 9},
                       {"setProperty", slotOf(&I::setProperty), 10},
                       {"getProperty", slotOf(&I::getProperty), 11},
                       {"getName", slotOf(&I::getName), 12}}));
}

TEST(HostVtable, VideoFilterInHostOrder) {
  using I = IExtensionVideoFilter;
  using FrameAdapt = bool (I::*)(const VideoFrame&, VideoFrame&);
  using HandleAdapt = int (I::*)(zorvan_refptr<IVideoFrame>, zorvan_refptr<IVideoFrame>&);
  // adaptVideoFrame is overloaded, and the casts choose which overload is measured; a bare
  // `&I::adaptVideoFrame` would be ambiguous. The two are declared apart and so sit at 5 and 19,
  // which means that moving them next to each other in the header would break the order.
  expectSlots(with<I>(refCounting<I>(),
                      {{"adaptVideoFrame(VideoFrame)", slotOf(static_cast<FrameAdapt>(&I::adaptVideoFrame)), 5},
                       {"setEnabled", slotOf(&I::setEnabled), 6},
                       {"isEnabled", slotOf(&I::isEnabled), 7},
                       {"setProperty", slotOf(&I::setProperty), 8},
                       {"getProperty", slotOf(&I::getProperty), 9},
                       {"onDataStreamWillStart", slotOf(&I::onDataStreamWillStart), 10},
                       {"onDataStreamWillStop", slotOf(&I::onDataStreamWillStop), 11},
                       {"isExternal", slotOf(&I::isExternal), 12},
                       {"isExtensionFilter", slotOf(&I::isExtensionFilter), 13},
                       {"getProcessMode", slotOf(&I::getProcessMode), 14},
                       {"start", slotOf(&I::start), 15},
                       {"stop", slotOf(&I::stop), 16},
                       {"getVideoFormatWanted", slotOf(&I::getVideoFormatWanted), 17},
                       {"pendVideoFrame", slotOf(&I::pendVideoFrame), 18},
                       {"adaptVideoFrame(IVideoFrame)", slotOf(static_cast<HandleAdapt>(&I::adaptVideoFrame)), 19},
                       {"getRotationApplied", slotOf(&I::getRotationApplied), 20}}));
}

TEST(HostVtable, VideoFrameObjectsFirstOperations) {
  using C = IExtensionVideoFilter::Control;
  expectSlots(with<C>(refCounting<C>(),
                      {{"deliverVideoFrame", slotOf(&C::deliverVideoFrame), 5},
                       {"frameAllocator", slotOf(&C::frameAllocator), 6}}));
  // Only the first operation of the frame is pinned here; the other virtual functions of
  // IVideoFrame are not covered by this list.
  expectSlots(with<IVideoFrame>(
      refCounting<IVideoFrame>(),
      {{"fillVideoFrameData", slotOf(&IVideoFrame::fillVideoFrameData), 5}}));
  expectSlots(with<IVideoFrameAllocator>(
      refCounting<IVideoFrameAllocator>(),
      {{"createVideoFrame", slotOf(&IVideoFrameAllocator::createVideoFrame), 5}}));
}

TEST(HostVtable, VideoSinkInHostOrder) {
  using I = IVideoSinkBase;
  // Slots belong to one interface. setProperty is at 5 here but at 10 in the audio filter and 8 in
  // the video filter, so a number can't be carried over from one list to another.
  expectSlots(with<I>(refCounting<I>(),
                      {{"setProperty", slotOf(&I::setProperty), 5},
                       {"getProperty", slotOf(&I::getProperty), 6},
                       {"onFrame", slotOf(&I::onFrame), 7},
                       {"isExternalSink", slotOf(&I::isExternalSink), 8},
                       {"onDataStreamWillStart", slotOf(&I::onDataStreamWillStart), 9},
                       {"onDataStreamWillStop", slotOf(&I::onDataStreamWillStop), 10},
                       {"applyMirror", slotOf(&I::applyMirror), 11},
                       {"applyRotation", slotOf(&I::applyRotation), 12}}));
}

TEST(HostVtable, ProviderInHostOrder) {
  using I = IExtensionProvider;
  // setProperty at 10 ends this list, and the provider hooks checked at the end of the file
  // continue at 11.
  expectSlots(with<I>(refCounting<I>(),
                      {{"setExtensionControl", slotOf(&I::setExtensionControl), 5},
                       {"enumerateExtensions", slotOf(&I::enumerateExtensions), 6},
                       {"createAudioFilter", slotOf(&I::createAudioFilter), 7},
                       {"createVideoFilter", slotOf(&I::createVideoFilter), 8},
                       {"createVideoSink", slotOf(&I::createVideoSink), 9},
                       {"setProperty", slotOf(&I::setProperty), 10}}));
}

TEST(HostVtable, ControlEventsAndRegistrationAtSlotsFourAndFive) {
  // This interface is checked without the reference counting entries. Its first listed operation
  // is at 4, a slot that holds a destructor in the interfaces above, so their numbering does not
  // apply to it.
  expectSlots({{"fireEvent", slotOf(&IExtensionControl::fireEvent), 4},
               {"registerProvider", slotOf(&IExtensionControl::registerProvider), 5}});
}

// The adapters' own vtables: the IExtension part first, the adapter's
// operations next, the reference counting appended by RefCountedObject.
TEST(AdapterVtable, AudioFilterOwnOrder) {
  using A = ExtensionAudioFilter;
  using R = RefCountedObject<A>;
  // The same functions are reachable through two tables with different numbers: setEnabled is at 6
  // here and at 8 in IAudioFilter's. The reference counting comes last, so one more virtual
  // function in the adapter would move AddRef from 11 to 12.
  expectSlots({{"getName", slotOf(&A::getName), 2},
               {"SetDelegate", slotOf(&A::SetDelegate), 3},
               {"GetDelegate", slotOf(&A::GetDelegate), 4},
               {"adaptAudioFrame", slotOf(&A::adaptAudioFrame), 5},
               {"setEnabled", slotOf(&A::setEnabled), 6},
               {"isEnabled", slotOf(&A::isEnabled), 7},
               {"setProperty", slotOf(&A::setProperty), 8},
               {"getProperty", slotOf(&A::getProperty), 9},
               {"getPreferredSampleRate", slotOf(&A::getPreferredSampleRate), 10},
               {"AddRef", slotOf(&R::AddRef), 11},
               {"Release", slotOf(&R::Release), 12},
               {"HasOneRef", slotOf(&R::HasOneRef), 13}});
}

TEST(AdapterVtable, VideoFilterOwnOrder) {
  using A = ExtensionVideoFilter;
  using R = RefCountedObject<A>;
  using HandleAdapt = int (A::*)(zorvan_refptr<IVideoFrame>, zorvan_refptr<IVideoFrame>&);
  // Only the handle overload of adaptVideoFrame is listed, and the cast selects it. The order
  // differs from the host's: getProcessMode leads at 5 here and is at 14 there, while setEnabled
  // is at 12 here and at 6 there.
  expectSlots({{"getName", slotOf(&A::getName), 2},
               {"SetDelegate", slotOf(&A::SetDelegate), 3},
               {"GetDelegate", slotOf(&A::GetDelegate), 4},
               {"getProcessMode", slotOf(&A::getProcessMode), 5},
               {"start", slotOf(&A::start), 6},
               {"stop", slotOf(&A::stop), 7},
               {"getVideoFormatWanted", slotOf(&A::getVideoFormatWanted), 8},
               {"pendVideoFrame", slotOf(&A::pendVideoFrame), 9},
               {"adaptVideoFrame", slotOf(static_cast<HandleAdapt>(&A::adaptVideoFrame)), 10},
               {"getRotationApplied", slotOf(&A::getRotationApplied), 11},
               {"setEnabled", slotOf(&A::setEnabled), 12},
               {"isEnabled", slotOf(&A::isEnabled), 13},
               {"setProperty", slotOf(&A::setProperty), 14},
               {"getProperty", slotOf(&A::getProperty), 15},
               {"onDataStreamWillStart", slotOf(&A::onDataStreamWillStart), 16},
               {"onDataStreamWillStop", slotOf(&A::onDataStreamWillStop), 17},
               {"AddRef", slotOf(&R::AddRef), 18},
               {"Release", slotOf(&R::Release), 19},
               {"HasOneRef", slotOf(&R::HasOneRef), 20}});
}

TEST(AdapterVtable, VideoSinkOwnOrder) {
  using A = ExtensionVideoSink;
  using R = RefCountedObject<A>;
  // The property calls keep 5 and 6 as in the host's order, but onFrame follows the stream
  // notifications here, at 9 instead of 7.
  expectSlots({{"getName", slotOf(&A::getName), 2},
               {"SetDelegate", slotOf(&A::SetDelegate), 3},
               {"GetDelegate", slotOf(&A::GetDelegate), 4},
               {"setProperty", slotOf(&A::setProperty), 5},
               {"getProperty", slotOf(&A::getProperty), 6},
               {"onDataStreamWillStart", slotOf(&A::onDataStreamWillStart), 7},
               {"onDataStreamWillStop", slotOf(&A::onDataStreamWillStop), 8},
               {"onFrame", slotOf(&A::onFrame), 9},
               {"AddRef", slotOf(&R::AddRef), 10},
               {"Release", slotOf(&R::Release), 11},
               {"HasOneRef", slotOf(&R::HasOneRef), 12}});
}

// Names the protected hooks through a derived class, which may.
struct ProviderHooks : ExtensionProvider {
  // The member pointers have to be formed inside the derived class, where the protected names are
  // accessible. The resulting slots are plain data that the test outside can use.
  static std::vector<SlotCase> cases() {
    using P = ProviderHooks;
    // The three OnRegisterExtension overloads differ only in the adapter type they take, so each
    // cast names one. The cast's class is ExtensionProvider because the hooks are its members,
    // although they are named through P.
    return {{"OnPreRegisterExtensions", slotOf(&P::OnPreRegisterExtensions), 11},
            {"GetProviderName", slotOf(&P::GetProviderName), 12},
            {"OnRegisterExtension(audio filter)",
             slotOf(static_cast<void (ExtensionProvider::*)(ExtensionAudioFilter*)>(&P::OnRegisterExtension)), 13},
            {"OnRegisterExtension(video filter)",
             slotOf(static_cast<void (ExtensionProvider::*)(ExtensionVideoFilter*)>(&P::OnRegisterExtension)), 14},
            {"OnRegisterExtension(video sink)",
             slotOf(static_cast<void (ExtensionProvider::*)(ExtensionVideoSink*)>(&P::OnRegisterExtension)), 15}};
  }
};

TEST(AdapterVtable, ProviderHooksFollowTheHostOperations) {
  // The hooks share the primary vtable with the host's operations, so an operation appended to
  // IExtensionProvider would take slot 11 and move all five of them up by one.
  expectSlots(ProviderHooks::cases());
}

}  // namespace
