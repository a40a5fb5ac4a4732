// The game-audio tap and the bridge's capture source on PulseAudio: what the machine plays is
// the default sink's monitor source.
#include <pulse/pulseaudio.h>

#include <functional>

#include "encoder/game_audio.h"
#include "encoder/log.h"

namespace kestrova::encoder {
namespace {

// No answer from the server within this time counts as a failure, so a stuck server cannot
// hold the encoder's start-up.
constexpr pa_usec_t kServerTimeoutUs = 5 * PA_USEC_PER_SEC;
// Capture arrives in pieces of about one packet.
constexpr pa_usec_t kFragmentUs = 10 * PA_USEC_PER_MSEC;

// Holds the threaded loop's lock for one scope. Every call into the context, a stream or an
// operation below is made under it, and pa_threaded_mainloop_wait releases it while waiting.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Filled by PulseClient::sink; monitorSource is empty when the server named none. The sample spec
// and channel map are copied into the record stream's setup.
struct SinkInfo {
  std::string monitorSource;
  pa_sample_spec samples{};
  pa_channel_map map{};
};

// A connection to the server, served by its own thread. Callers hold the loop's lock for every
// call except construction and destruction.
class PulseClient {
 public:
  // Starts the loop thread before connecting, then waits under the lock for the context to become
  // ready or fail. Each failure sets `status`, and returning null destroys the partly built
  // client, whose destructor accepts null members.
  static std::unique_ptr<PulseClient> connect(const std::string& server, const char* threadName,
                                              std::int32_t& status) {
    std::unique_ptr<PulseClient> client(new PulseClient);
    client->loop_ = pa_threaded_mainloop_new();
    if (client->loop_ == nullptr) {
      status = PA_ERR_INTERNAL;
      return nullptr;
    }
    pa_threaded_mainloop_set_name(client->loop_, threadName);
    client->context_ = pa_context_new(pa_threaded_mainloop_get_api(client->loop_), "Torvenc");
    if (client->context_ == nullptr || pa_threaded_mainloop_start(client->loop_) < 0) {
      status = PA_ERR_INTERNAL;
      return nullptr;
    }
    Locked lock(client->loop_);
    pa_context_set_state_callback(client->context_, &PulseClient::wake, client.get());
    // Never spawn a server: without one the encoder streams video only.
    if (pa_context_connect(client->context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      status = pa_context_errno(client->context_);
      return nullptr;
    }
    pa_context* context = client->context_;
    // The state callback set above signals the loop on each state change, so this wait wakes when
    // the connection settles.
    const bool answered = client->waitUntil([context] {
      const pa_context_state_t state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      // `answered` is false only when the alarm fired first, which is reported as PA_ERR_TIMEOUT.
      status = answered ? pa_context_errno(context) : PA_ERR_TIMEOUT;
      return nullptr;
    }
    return client;
  }

  ~PulseClient() {
    // Stopping joins the loop's thread, after which no callback runs.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    // The stream is released before the context it belongs to, and the loop is freed last.
    if (stream_) pa_stream_unref(stream_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }
  std::int32_t error() const { return pa_context_errno(context_); }

  // Waits for `done`, or until the server has had its time; true when `done` holds.
  bool waitUntil(const std::function<bool()>& done) {
    // Must be called with the lock held. The alarm signals the waiting thread after
    // kServerTimeoutUs, so the wait ends even if `done` never holds. The event is freed before
    // `alarm` leaves this frame.
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } alarm{loop_};
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + kServerTimeoutUs,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
          auto* a = static_cast<Alarm*>(user);
          a->expired = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.expired) pa_threaded_mainloop_wait(loop_);
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // `done` is checked again, so a result that arrived together with the alarm still counts.
    return done();
  }

  // Runs one request whose callback sets `finished`; false when it could not be sent or timed
  // out.
  bool finish(pa_operation* operation, const bool& finished) {
    // A null operation means the request was never sent. Cancelling on timeout stops the callback
    // from later writing into the caller's stack Request.
    if (operation == nullptr) return false;
    const bool ok = waitUntil([&finished] { return finished; });
    if (!ok) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return ok;
  }

  std::string defaultSink() {
    // Empty when the server has no default sink, or the request failed or timed out.
    struct Request {
      PulseClient* client;
      bool finished = false;
      std::string sink{};
    } request{.client = this};
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* r = static_cast<Request*>(user);
          if (info && info->default_sink_name) r->sink = info->default_sink_name;
          r->finished = true;
          r->client->wakeLoop();
        },
        &request);
    finish(operation, request.finished);
    return request.sink;
  }

  std::optional<SinkInfo> sink(const std::string& name) {
    struct Request {
      PulseClient* client;
      bool finished = false;
      std::optional<SinkInfo> found{};
    } request{.client = this};
    pa_operation* operation = pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* r = static_cast<Request*>(user);
          if (eol == 0 && info) {
            r->found = SinkInfo{info->monitor_source_name ? info->monitor_source_name : "",
                                info->sample_spec, info->channel_map};
            return;
          }
          r->finished = true;
          r->client->wakeLoop();
        },
        &request);
    finish(operation, request.finished);
    return request.found;
  }

  // The module that owns source `name`, or PA_INVALID_INDEX.
  std::uint32_t sourceOwner(const char* name) {
    // Same lookup pattern as sink: the owner stays PA_INVALID_INDEX when no source has this name
    // or the request failed.
    struct Request {
      PulseClient* client;
      bool finished = false;
      std::uint32_t owner = PA_INVALID_INDEX;
    } request{.client = this};
    pa_operation* operation = pa_context_get_source_info_by_name(
        context_, name,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* r = static_cast<Request*>(user);
          if (eol == 0 && info) {
            r->owner = info->owner_module;
            return;
          }
          r->finished = true;
          r->client->wakeLoop();
        },
        &request);
    finish(operation, request.finished);
    return request.owner;
  }

  void unloadModule(std::uint32_t index) {
    struct Request {
      PulseClient* client;
      bool finished = false;
    } request{.client = this};
    pa_operation* operation = pa_context_unload_module(
        context_, index,
        [](pa_context*, int, void* user) {
          auto* r = static_cast<Request*>(user);
          r->finished = true;
          r->client->wakeLoop();
        },
        &request);
    finish(operation, request.finished);
  }

  // The new module's index, or PA_INVALID_INDEX.
  std::uint32_t loadModule(const char* name, const std::string& arguments) {
    struct Request {
      PulseClient* client;
      bool finished = false;
      std::uint32_t index = PA_INVALID_INDEX;
    } request{.client = this};
    pa_operation* operation = pa_context_load_module(
        context_, name, arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* user) {
          auto* r = static_cast<Request*>(user);
          r->index = index;
          r->finished = true;
          r->client->wakeLoop();
        },
        &request);
    finish(operation, request.finished);
    return request.index;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  // Called from callbacks on the loop thread to wake a waitUntil.
  void wakeLoop() { pa_threaded_mainloop_signal(loop_, 0); }
  // The one record stream of this connection, released with it.
  void adoptStream(pa_stream* stream) { stream_ = stream; }

 private:
  PulseClient() = default;
  static void wake(pa_context*, void* user) { static_cast<PulseClient*>(user)->wakeLoop(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

// format must run first: it resolves the default sink. start then opens a float record stream on
// that sink's monitor and waits until it is ready.
class PulseMonitorTap final : public GameAudioTap {
 public:
  explicit PulseMonitorTap(std::unique_ptr<PulseClient> client) : client_(std::move(client)) {}

  // The sink is resolved at call time. PA_ERR_NOENTITY means there is no default sink or it has no
  // monitor. The result is always interleaved float because start asks for FLOAT32LE whatever the
  // sink's own format.
  std::optional<GameAudioFormat> format(std::int32_t& status) override {
    Locked lock(client_->loop());
    const std::string sinkName = client_->defaultSink();
    if (sinkName.empty()) {
      status = PA_ERR_NOENTITY;
      return std::nullopt;
    }
    sink_ = client_->sink(sinkName);
    if (!sink_ || sink_->monitorSource.empty()) {
      status = PA_ERR_NOENTITY;
      return std::nullopt;
    }
    return GameAudioFormat{.sampleRate = static_cast<double>(sink_->samples.rate),
                           .channels = sink_->samples.channels,
                           .isFloat = true,
                           .interleaved = true};
  }

  std::optional<TapFailure> start(Deliver deliver) override {
    // Without a sink from format there is nothing to attach to.
    if (!sink_) return TapFailure{TapStep::device, PA_ERR_INVALID};
    // Set before the read callback is registered, so the first readable call finds it.
    deliver_ = std::move(deliver);
    Locked lock(client_->loop());
    const pa_sample_spec capture{PA_SAMPLE_FLOAT32LE, sink_->samples.rate, sink_->samples.channels};
    pa_stream* stream =
        pa_stream_new(client_->context(), "Kestrova VR headset audio", &capture, &sink_->map);
    if (stream == nullptr) return TapFailure{TapStep::device, client_->error()};
    // Adopted at once, so every later failure leaves the stream to be released with the client.
    client_->adoptStream(stream);
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* user) { static_cast<PulseClient*>(user)->wakeLoop(); },
        client_.get());
    pa_stream_set_read_callback(stream, &PulseMonitorTap::readable, this);
    pa_buffer_attr attributes{};
    // -1 lets the server choose those limits. fragsize asks for pieces of kFragmentUs; at 48 kHz
    // stereo float that is 480 frames x 8 bytes = 3840 bytes, one packet.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &capture));
    // PA_STREAM_ADJUST_LATENCY has the server size its buffering from fragsize.
    if (pa_stream_connect_record(stream, sink_->monitorSource.c_str(), &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
      return TapFailure{TapStep::attach, client_->error()};
    }
    const bool answered = client_->waitUntil([stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
      return TapFailure{TapStep::start, answered ? client_->error() : PA_ERR_TIMEOUT};
    }
    return std::nullopt;
  }

  // The monitor hears the sink after its volume, so muting the sink would silence the capture
  // too: the speakers always stay on.
  bool mutesSpeakers() const override { return false; }

 private:
  // The loop's thread, with its lock held.
  static void readable(pa_stream* stream, std::size_t, void* user) {
    // Drains all readable data in one call. Each peeked piece, hole or not, must be dropped before
    // the next peek. deliver_ runs synchronously, so the data is valid only during that call.
    auto* self = static_cast<PulseMonitorTap*>(user);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) is skipped: nothing was played there.
      if (data) {
        const AudioBuffer buffer{data, bytes};
        self->deliver_(std::span(&buffer, 1));
      }
      pa_stream_drop(stream);
    }
  }

  // Set by format; start refuses with TapStep::device and PA_ERR_INVALID while it is empty.
  std::optional<SinkInfo> sink_;
  Deliver deliver_;
  // Last member: its destruction stops the thread that calls `deliver_`.
  std::unique_ptr<PulseClient> client_;
};

}  // namespace

// Each call of the returned function opens its own connection with its own loop thread.
OpenGameAudioTap pulseAudioMonitorTap(std::string server) {
  return [server = std::move(server)](std::int32_t& status) -> std::unique_ptr<GameAudioTap> {
    std::unique_ptr<PulseClient> client = PulseClient::connect(server, "torvenc-audio", status);
    if (!client) return nullptr;
    return std::make_unique<PulseMonitorTap>(std::move(client));
  };
}

// Connects, finds the default sink's monitor, and removes a leftover source of this name by
// unloading its owning module. It then loads module-remap-source over the monitor. The client is
// released on return, while the loaded module stays in the server.
bool makeQUORAudioDevice(const EnvLookup& env, const std::string& server) {
  if (env("KESTROVA_QUOR_AUDIO") == std::optional<std::string>("0")) return false;
  std::int32_t status = 0;
  std::unique_ptr<PulseClient> client = PulseClient::connect(server, "torvenc-quor", status);
  if (!client) {
    logLine(
        format("QUOR: could not create the system audio tap (%d). Start a PulseAudio server "
               "for this user, then relaunch.",
               status));
    return false;
  }
  // Declared after `client`, so it is released before the client's destructor stops the loop;
  // every request below runs under it.
  Locked lock(client->loop());
  const std::string sinkName = client->defaultSink();
  if (sinkName.empty()) {
    logLine("QUOR: no default output device for game audio");
    return false;
  }
  const std::optional<SinkInfo> sink = client->sink(sinkName);
  if (!sink || sink->monitorSource.empty()) {
    logLine("QUOR: the output device has no UID");
    return false;
  }
  // The source outlives the process in the server; an earlier run's is replaced rather than
  // joined by a second one of the same name.
  const std::uint32_t stale = client->sourceOwner(quorAudioSourceName);
  if (stale != PA_INVALID_INDEX) client->unloadModule(stale);
  // Gives master=<monitor> source_name=<source name>
  // source_properties='device.description="<description>"'. The single quotes keep the
  // description's spaces inside one argument.
  const std::string arguments =
      "master=" + sink->monitorSource + " source_name=" + quorAudioSourceName +
      " source_properties='device.description=\"" + quorAudioDeviceName + "\"'";
  if (client->loadModule("module-remap-source", arguments) == PA_INVALID_INDEX) {
    logLine(format("QUOR: could not create the game audio device (%d)", client->error()));
    return false;
  }
  logLine(format("QUOR: game audio from \"%s\" (the Mac's sound; its speakers stay on)",
                 quorAudioDeviceName));
  return true;
}

}  // namespace kestrova::encoder
