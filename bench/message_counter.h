// A relay on 127.0.0.1 between the layer and a local service that counts
// the WebSocket messages the layer sends: OkHttp tells nobody, and the
// service's own count would need a protocol of its own. Every connection
// it accepts goes on to 127.0.0.1:PORT; bytes pass both ways as they come,
// on one thread ("bench-relay"), which reads the client's frame headers as
// they go by.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace halvex_bench {

class MessageCounter {
 public:
  MessageCounter() = default;
  MessageCounter(const MessageCounter&) = delete;
  MessageCounter& operator=(const MessageCounter&) = delete;
  ~MessageCounter() { stop(); }

  // Listens on a free port of 127.0.0.1. False with `error` set when it cannot.
  bool start(int servicePort, std::string& error);
  void stop();
  int port() const { return listeningPort; }

  // [any thread] The client's messages so far, counted at each one's last
  // frame: binary (the audio), text (the options, the end marker), and the
  // binary messages' payload bytes.
  int64_t binaryMessages() const { return binary.load(); }
  int64_t textMessages() const { return text.load(); }
  int64_t binaryBytes() const { return bytes.load(); }

 private:
  void run();

  int listener = -1;
  int wake[2] = {-1, -1};
  int servicePort = 0;
  int listeningPort = 0;
  std::thread thread;
  std::atomic<int64_t> binary{0};
  std::atomic<int64_t> text{0};
  std::atomic<int64_t> bytes{0};
};

}  // namespace halvex_bench
