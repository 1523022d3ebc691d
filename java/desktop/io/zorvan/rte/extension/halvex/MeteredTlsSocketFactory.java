package io.zorvan.rte.extension.halvex;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.reflect.InvocationTargetException;
import java.net.InetAddress;
import java.net.Socket;
import java.net.SocketAddress;
import java.net.SocketException;
import java.net.SocketOption;
import java.nio.channels.SocketChannel;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.BiFunction;
import javax.net.ssl.HandshakeCompletedEvent;
import javax.net.ssl.HandshakeCompletedListener;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLSession;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.SSLSocketFactory;
import javax.net.ssl.TrustManager;
import javax.net.ssl.TrustManagerFactory;
import javax.net.ssl.X509TrustManager;
import okhttp3.OkHttpClient;

/**
 * The platform's TLS sockets, made as OkHttp makes its own (the same trust
 * manager, so the VM's trust store applies; OkHttp still verifies the host
 * name), each behind a socket that forwards every call and hands the
 * decrypted input to the session's IncomingCap, which follows the frames
 * there as over ws://.
 *
 * Desktop VMs only: this source set goes on the class path of the tests, the
 * demo host and the benchmarks, never into an app, and the layer finds it by
 * name (TlsMetering). Not on Android: OkHttp's Android platform reflects on
 * the socket's class for session tickets, the host name and ALPN, which a
 * wrapper would hide. There the plain socket under TLS counts the records.
 *
 * Threads: made on the event thread as a connection is; its sockets are made
 * and used on OkHttp's threads. The platform's factory is made once, under
 * the class's lock.
 */
final class MeteredTlsSocketFactory extends SSLSocketFactory {
  /** [event thread] What TlsMetering finds by name. */
  static final class Sockets implements TlsMetering.Sockets {
    @Override
    public OkHttpClient.Builder over(OkHttpClient.Builder builder, IncomingCap incoming) {
      if (onAndroid() || !madePlatform()) return builder;
      incoming.meterAboveTls();
      return builder.sslSocketFactory(new MeteredTlsSocketFactory(platform, incoming), trust);
    }
  }

  // Written under the class's lock, read after madePlatform() took it.
  private static SSLSocketFactory platform;  // null until made, or when it cannot be
  private static X509TrustManager trust;
  private static boolean tried;

  private final SSLSocketFactory delegate;
  private final IncomingCap incoming;

  private MeteredTlsSocketFactory(SSLSocketFactory delegate, IncomingCap incoming) {
    this.delegate = delegate;
    this.incoming = incoming;
  }

  // Either property gives Android away; a false alarm only keeps the records counted.
  private static boolean onAndroid() {
    return "The Android Project".equals(System.getProperty("java.vm.vendor"))
        || String.valueOf(System.getProperty("java.vm.name")).contains("Dalvik");
  }

  private static synchronized boolean madePlatform() {
    if (!tried) {
      tried = true;
      try {
        TrustManagerFactory factory = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
        factory.init((KeyStore) null);
        TrustManager[] managers = factory.getTrustManagers();
        if (managers.length == 1 && managers[0] instanceof X509TrustManager) {
          SSLContext context = SSLContext.getInstance("TLS");
          context.init(null, managers, null);
          trust = (X509TrustManager) managers[0];
          platform = context.getSocketFactory();
        }
      } catch (GeneralSecurityException | RuntimeException e) {
        // OkHttp's own sockets, with the records counted.
      }
    }
    return platform != null;
  }

  private Socket metered(Socket s) {
    return new MeteredTlsSocket((SSLSocket) s);
  }

  @Override
  public String[] getDefaultCipherSuites() {
    return delegate.getDefaultCipherSuites();
  }

  @Override
  public String[] getSupportedCipherSuites() {
    return delegate.getSupportedCipherSuites();
  }

  @Override
  public Socket createSocket(Socket s, String host, int port, boolean autoClose) throws IOException {
    return metered(delegate.createSocket(s, host, port, autoClose));
  }

  @Override
  public Socket createSocket(Socket s, InputStream consumed, boolean autoClose) throws IOException {
    return metered(delegate.createSocket(s, consumed, autoClose));
  }

  @Override
  public Socket createSocket() throws IOException {
    return metered(delegate.createSocket());
  }

  @Override
  public Socket createSocket(String host, int port) throws IOException {
    return metered(delegate.createSocket(host, port));
  }

  @Override
  public Socket createSocket(String host, int port, InetAddress localHost, int localPort) throws IOException {
    return metered(delegate.createSocket(host, port, localHost, localPort));
  }

  @Override
  public Socket createSocket(InetAddress host, int port) throws IOException {
    return metered(delegate.createSocket(host, port));
  }

  @Override
  public Socket createSocket(InetAddress address, int port, InetAddress localAddress, int localPort)
      throws IOException {
    return metered(delegate.createSocket(address, port, localAddress, localPort));
  }

  // The platform's socket with every call forwarded; only its input is
  // metered. The methods newer than Java 8 go by reflection (OkHttp asks the
  // JDK 9+ socket for its ALPN protocol that way).
  private final class MeteredTlsSocket extends SSLSocket {
    private final SSLSocket s;
    private InputStream in;
    private final Map<HandshakeCompletedListener, HandshakeCompletedListener> listeners = new HashMap<>();

    MeteredTlsSocket(SSLSocket s) {
      this.s = s;
    }

    @Override
    public synchronized InputStream getInputStream() throws IOException {
      if (in == null) in = incoming.metered(s.getInputStream());
      return in;
    }

    private Object newer(String name, Class<?>[] types, Object... args) throws IOException {
      try {
        return SSLSocket.class.getMethod(name, types).invoke(s, args);
      } catch (InvocationTargetException e) {
        Throwable cause = e.getCause();
        if (cause instanceof IOException) throw (IOException) cause;
        if (cause instanceof RuntimeException) throw (RuntimeException) cause;
        if (cause instanceof Error) throw (Error) cause;
        throw new IOException(cause);
      } catch (ReflectiveOperationException e) {
        // As SSLSocket does where the VM lacks the method.
        throw new UnsupportedOperationException(name, e);
      }
    }

    private Object newer(String name) {
      try {
        return newer(name, new Class<?>[0]);
      } catch (IOException e) {
        throw new UnsupportedOperationException(name, e);
      }
    }

    public String getApplicationProtocol() {
      return (String) newer("getApplicationProtocol");
    }

    public String getHandshakeApplicationProtocol() {
      return (String) newer("getHandshakeApplicationProtocol");
    }

    public void setHandshakeApplicationProtocolSelector(BiFunction<SSLSocket, List<String>, String> selector) {
      try {
        newer("setHandshakeApplicationProtocolSelector", new Class<?>[] {BiFunction.class}, selector);
      } catch (IOException e) {
        throw new UnsupportedOperationException(e);
      }
    }

    @SuppressWarnings("unchecked")
    public BiFunction<SSLSocket, List<String>, String> getHandshakeApplicationProtocolSelector() {
      return (BiFunction<SSLSocket, List<String>, String>) newer("getHandshakeApplicationProtocolSelector");
    }

    public <T> Socket setOption(SocketOption<T> name, T value) throws IOException {
      newer("setOption", new Class<?>[] {SocketOption.class, Object.class}, name, value);
      return this;
    }

    @SuppressWarnings("unchecked")
    public <T> T getOption(SocketOption<T> name) throws IOException {
      return (T) newer("getOption", new Class<?>[] {SocketOption.class}, name);
    }

    @SuppressWarnings("unchecked")
    public Set<SocketOption<?>> supportedOptions() {
      return (Set<SocketOption<?>>) newer("supportedOptions");
    }

    // SSLSocket.

    @Override
    public String[] getSupportedCipherSuites() {
      return s.getSupportedCipherSuites();
    }

    @Override
    public String[] getEnabledCipherSuites() {
      return s.getEnabledCipherSuites();
    }

    @Override
    public void setEnabledCipherSuites(String[] suites) {
      s.setEnabledCipherSuites(suites);
    }

    @Override
    public String[] getSupportedProtocols() {
      return s.getSupportedProtocols();
    }

    @Override
    public String[] getEnabledProtocols() {
      return s.getEnabledProtocols();
    }

    @Override
    public void setEnabledProtocols(String[] protocols) {
      s.setEnabledProtocols(protocols);
    }

    @Override
    public SSLSession getSession() {
      return s.getSession();
    }

    @Override
    public SSLSession getHandshakeSession() {
      return s.getHandshakeSession();
    }

    // The app's listener hears of this socket, not of the one under it: each
    // is added as a listener that passes the event on, made anew for it.
    @Override
    public void addHandshakeCompletedListener(final HandshakeCompletedListener listener) {
      if (listener == null) {
        s.addHandshakeCompletedListener(null);  // throws as the platform's does
        return;
      }
      HandshakeCompletedListener forwarded = new HandshakeCompletedListener() {
        @Override
        public void handshakeCompleted(HandshakeCompletedEvent event) {
          listener.handshakeCompleted(new HandshakeCompletedEvent(MeteredTlsSocket.this, event.getSession()));
        }
      };
      synchronized (listeners) {
        s.addHandshakeCompletedListener(forwarded);
        HandshakeCompletedListener before = listeners.put(listener, forwarded);
        if (before != null) s.removeHandshakeCompletedListener(before);
      }
    }

    @Override
    public void removeHandshakeCompletedListener(HandshakeCompletedListener listener) {
      synchronized (listeners) {
        HandshakeCompletedListener forwarded = listeners.remove(listener);
        s.removeHandshakeCompletedListener(forwarded != null ? forwarded : listener);
      }
    }

    @Override
    public void startHandshake() throws IOException {
      s.startHandshake();
    }

    @Override
    public void setUseClientMode(boolean mode) {
      s.setUseClientMode(mode);
    }

    @Override
    public boolean getUseClientMode() {
      return s.getUseClientMode();
    }

    @Override
    public void setNeedClientAuth(boolean need) {
      s.setNeedClientAuth(need);
    }

    @Override
    public boolean getNeedClientAuth() {
      return s.getNeedClientAuth();
    }

    @Override
    public void setWantClientAuth(boolean want) {
      s.setWantClientAuth(want);
    }

    @Override
    public boolean getWantClientAuth() {
      return s.getWantClientAuth();
    }

    @Override
    public void setEnableSessionCreation(boolean flag) {
      s.setEnableSessionCreation(flag);
    }

    @Override
    public boolean getEnableSessionCreation() {
      return s.getEnableSessionCreation();
    }

    @Override
    public SSLParameters getSSLParameters() {
      return s.getSSLParameters();
    }

    @Override
    public void setSSLParameters(SSLParameters params) {
      s.setSSLParameters(params);
    }

    // Socket.

    @Override
    public void connect(SocketAddress endpoint) throws IOException {
      s.connect(endpoint);
    }

    @Override
    public void connect(SocketAddress endpoint, int timeout) throws IOException {
      s.connect(endpoint, timeout);
    }

    @Override
    public void bind(SocketAddress bindpoint) throws IOException {
      s.bind(bindpoint);
    }

    @Override
    public InetAddress getInetAddress() {
      return s.getInetAddress();
    }

    @Override
    public InetAddress getLocalAddress() {
      return s.getLocalAddress();
    }

    @Override
    public int getPort() {
      return s.getPort();
    }

    @Override
    public int getLocalPort() {
      return s.getLocalPort();
    }

    @Override
    public SocketAddress getRemoteSocketAddress() {
      return s.getRemoteSocketAddress();
    }

    @Override
    public SocketAddress getLocalSocketAddress() {
      return s.getLocalSocketAddress();
    }

    @Override
    public SocketChannel getChannel() {
      return s.getChannel();
    }

    @Override
    public OutputStream getOutputStream() throws IOException {
      return s.getOutputStream();
    }

    @Override
    public void setTcpNoDelay(boolean on) throws SocketException {
      s.setTcpNoDelay(on);
    }

    @Override
    public boolean getTcpNoDelay() throws SocketException {
      return s.getTcpNoDelay();
    }

    @Override
    public void setSoLinger(boolean on, int linger) throws SocketException {
      s.setSoLinger(on, linger);
    }

    @Override
    public int getSoLinger() throws SocketException {
      return s.getSoLinger();
    }

    @Override
    public void sendUrgentData(int data) throws IOException {
      s.sendUrgentData(data);
    }

    @Override
    public void setOOBInline(boolean on) throws SocketException {
      s.setOOBInline(on);
    }

    @Override
    public boolean getOOBInline() throws SocketException {
      return s.getOOBInline();
    }

    @Override
    public void setSoTimeout(int timeout) throws SocketException {
      s.setSoTimeout(timeout);
    }

    @Override
    public int getSoTimeout() throws SocketException {
      return s.getSoTimeout();
    }

    @Override
    public void setSendBufferSize(int size) throws SocketException {
      s.setSendBufferSize(size);
    }

    @Override
    public int getSendBufferSize() throws SocketException {
      return s.getSendBufferSize();
    }

    @Override
    public void setReceiveBufferSize(int size) throws SocketException {
      s.setReceiveBufferSize(size);
    }

    @Override
    public int getReceiveBufferSize() throws SocketException {
      return s.getReceiveBufferSize();
    }

    @Override
    public void setKeepAlive(boolean on) throws SocketException {
      s.setKeepAlive(on);
    }

    @Override
    public boolean getKeepAlive() throws SocketException {
      return s.getKeepAlive();
    }

    @Override
    public void setTrafficClass(int tc) throws SocketException {
      s.setTrafficClass(tc);
    }

    @Override
    public int getTrafficClass() throws SocketException {
      return s.getTrafficClass();
    }

    @Override
    public void setReuseAddress(boolean on) throws SocketException {
      s.setReuseAddress(on);
    }

    @Override
    public boolean getReuseAddress() throws SocketException {
      return s.getReuseAddress();
    }

    @Override
    public void close() throws IOException {
      s.close();
    }

    @Override
    public void shutdownInput() throws IOException {
      s.shutdownInput();
    }

    @Override
    public void shutdownOutput() throws IOException {
      s.shutdownOutput();
    }

    @Override
    public String toString() {
      return s.toString();
    }

    @Override
    public boolean isConnected() {
      return s.isConnected();
    }

    @Override
    public boolean isBound() {
      return s.isBound();
    }

    @Override
    public boolean isClosed() {
      return s.isClosed();
    }

    @Override
    public boolean isInputShutdown() {
      return s.isInputShutdown();
    }

    @Override
    public boolean isOutputShutdown() {
      return s.isOutputShutdown();
    }

    @Override
    public void setPerformancePreferences(int connectionTime, int latency, int bandwidth) {
      s.setPerformancePreferences(connectionTime, latency, bandwidth);
    }
  }
}
