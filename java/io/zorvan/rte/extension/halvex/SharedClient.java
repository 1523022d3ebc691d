package io.zorvan.rte.extension.halvex;

import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import okhttp3.Dispatcher;
import okhttp3.OkHttpClient;

/**
 * The one OkHttp client every connection is made from: its dispatcher
 * threads are daemons, reads are unbounded since a service may be silent
 * while audio streams (pings watch the link instead), writes are watched by
 * the layer itself, and no redirect is followed, so nothing goes to a host
 * the app did not name.
 *
 * Thread rule: event thread only.
 */
final class SharedClient {
  private static OkHttpClient client;

  private SharedClient() {}

  static OkHttpClient get() {
    if (client == null) {
      ThreadPoolExecutor calls = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 60, TimeUnit.SECONDS,
          new SynchronousQueue<Runnable>(), EventThread.daemons("halvex-okhttp"));
      client = new OkHttpClient.Builder()
          .dispatcher(new Dispatcher(calls))
          .readTimeout(0, TimeUnit.MILLISECONDS)
          // OkHttp's write timeout would wake a watchdog thread on every frame.
          .writeTimeout(0, TimeUnit.MILLISECONDS)
          .followRedirects(false)
          .followSslRedirects(false)
          .build();
    }
    return client;
  }
}
