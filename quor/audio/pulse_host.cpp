// The audio host on PulseAudio. Output devices are the sinks; capturing one records its monitor.
// Input devices are the sources (monitors included). PulseAudio converts between formats, so a
// device whose own format is neither 16-bit nor 32-bit float is offered as 16-bit.

#include <pulse/pulseaudio.h>

#include <algorithm>

#include "quor/audio/audio.h"

namespace quor::audio {

namespace {

// Exposes PulseAudio sinks and sources as devices whose ids are "sink:" or "source:" followed by
// the server's own device name, and builds capture and playback streams on them. One Pulse object
// owns a threaded main loop and a context that is connected on demand; the host and every stream
// it creates share it through shared_ptr, so the loop outlives each stream. Each request locks the
// loop, starts a PulseAudio operation and sleeps in pa_threaded_mainloop_wait until a callback on
// the loop thread signals it. Capturing a sink opens a record stream on its monitor source, and
// playback pulls float samples from a PlaybackSource whenever the server asks for bytes.
constexpr std::string_view kSinkPrefix = "sink:";
// info() strips whichever prefix an id carries before asking the server for the device by name.
constexpr std::string_view kSourcePrefix = "source:";
// The capture's fragment: short enough that game audio reaches the headset without delay, long
// enough that a packet per fragment stays a small load.
constexpr pa_usec_t kFragmentUsec = 10'000;
// The playback's target latency: the microphone buffer does the jitter absorbing, the device
// only needs enough to ride out the audio thread's scheduling.
constexpr pa_usec_t kPlaybackLatencyUsec = 30'000;

// Holds the threaded main loop's lock for its lifetime; copying is deleted so each lock is
// released exactly once.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Turns a PulseAudio error code into an AudioError prefixed like every other message of this host.
AudioError pulse_error(int code) {
  return AudioError{std::string("PulseAudio: ") + pa_strerror(code)};
}

// An owned copy of a sink or source reply, with null name pointers stored as empty strings, so it
// can outlive the info callback.
struct DeviceInfo {
  std::string name;
  std::string description;
  std::string monitor_source;  // sinks only
  pa_sample_spec sample_spec{};
};

// Userdata for the info callbacks: the loop to wake when the list ends and the entries collected
// so far.
struct InfoList {
  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo> items;
};

// Called once per sink and then once more with eol set (or with a null info); only that last call
// signals, so the thread waiting in finish() wakes after the whole list is collected.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* list = static_cast<InfoList*>(userdata);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(list->loop, 0);
    return;
  }
  list->items.push_back({info->name ? info->name : "", info->description ? info->description : "",
                         info->monitor_source_name ? info->monitor_source_name : "",
                         info->sample_spec});
}

// Same as on_sink for sources; monitor_source stays empty because only sinks carry one.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* list = static_cast<InfoList*>(userdata);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(list->loop, 0);
    return;
  }
  list->items.push_back({info->name ? info->name : "", info->description ? info->description : "",
                         "", info->sample_spec});
}

// Offers the device's own rate and channel count unchanged, F32 for either float byte order and
// I16 for every other format; e.g. 48000 Hz, 2 channels, S24LE gives {48000, 2, I16}.
StreamConfig config_of(const pa_sample_spec& sample_spec) {
  const bool is_float =
      sample_spec.format == PA_SAMPLE_FLOAT32LE || sample_spec.format == PA_SAMPLE_FLOAT32BE;
  return {sample_spec.rate, sample_spec.channels, is_float ? SampleFormat::F32 : SampleFormat::I16};
}

// Only the prefix is checked: an id with neither prefix counts as a source here and is rejected
// later by info().
bool is_sink(const DeviceHandle& device) {
  return device.id.starts_with(kSinkPrefix);
}

// One threaded main loop and its context, shared by the host and its open streams.
class Pulse {
 public:
  // Starts the loop thread at once; if it cannot be created or started, loop_ stays null, and
  // every host entry point checks for that before locking.
  explicit Pulse(std::string server) : server_(std::move(server)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  // The lock is confined to its own block because the context must be dropped with the loop
  // locked, while the loop has to be stopped without holding that lock.
  ~Pulse() {
    if (!loop_) return;
    {
      Locked lock(loop_);
      drop_context();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // Null when the loop failed to start.
  pa_threaded_mainloop* loop() const { return loop_; }

  // Called with the loop locked.
  Status connect() {
    // A context that is already ready is reused, so repeated calls cost one state check; anything
    // else (failed, terminated or never made) is dropped and replaced by a fresh connection.
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    drop_context();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Kestrova");
    if (!context_) return AudioError{"PulseAudio: cannot create a context"};
    // The state callback only wakes the waiting thread; the loop below reads the state itself and
    // decides.
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    // An empty server_ passes null, which lets PulseAudio choose its default server; NOAUTOSPAWN
    // keeps a daemon from being started if none runs.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return pulse_error(pa_context_errno(context_));
    }
    // pa_threaded_mainloop_wait releases the lock while asleep, letting the loop thread move the
    // context through its states; each change signals back here until READY or a failure state.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return pulse_error(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  pa_context* context() const { return context_; }

  // Called with the loop locked; waits for `op` (which may be null) to finish.
  bool finish(pa_operation* op) {
    // A null op means the request could not even be started; false makes the caller report the
    // context's error. Otherwise the operation is unreferenced in every case, and only DONE counts
    // as success, so a CANCELLED operation also returns false.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Reports the context's most recent error code.
  AudioError last_error() const { return pulse_error(pa_context_errno(context_)); }

  // Called with the loop locked.
  Result<std::vector<DeviceInfo>> list(bool sinks, const char* by_name) {
    // Connects if needed, then fetches every sink or source, or only the one named by by_name, in
    // the order the server delivers them.
    if (!loop_) return AudioError{"PulseAudio: cannot start the main loop"};
    if (auto connected = connect(); !connected) return connected.error();
    // The list lives on this frame; finish() returns only after the operation has ended, so no
    // callback touches it afterwards.
    InfoList list{loop_, {}};
    pa_operation* op;
    if (sinks) {
      op = by_name ? pa_context_get_sink_info_by_name(context_, by_name, on_sink, &list)
                   : pa_context_get_sink_info_list(context_, on_sink, &list);
    } else {
      op = by_name ? pa_context_get_source_info_by_name(context_, by_name, on_source, &list)
                   : pa_context_get_source_info_list(context_, on_source, &list);
    }
    if (!finish(op)) return last_error();
    return std::move(list.items);
  }

 private:
  // The state callback is cleared first so that disconnecting no longer signals the loop, then the
  // context is released.
  void drop_context() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // Empty means the default server.
  std::string server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // used with the loop locked
};

// A record stream that hands each captured block to on_data_ on the loop thread and reports a
// failure after READY once through on_error_. The host opens it under the lock; it connects
// corked, so data only flows after play().
class PulseInputStream : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Pulse> pulse, DataCallback on_data, ErrorCallback on_error)
      : pulse_(std::move(pulse)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // The callbacks are cleared before disconnecting, so none of them can reach this object while it
  // is being destroyed.
  ~PulseInputStream() override {
    Locked lock(pulse_->loop());
    if (!stream_) return;
    // No callback of this stream runs once the lock is released.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Called with the loop locked.
  Status open(const std::string& source, const StreamConfig& config) {
    // Requests little-endian S16 or F32 at the config's rate and channel count; PulseAudio
    // converts from the device's own format.
    pa_sample_spec sample_spec{
        config.format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE,
        config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    // The count is checked against PA_CHANNELS_MAX because the uint8_t cast wraps: 300 channels
    // would become 44 and pass pa_sample_spec_valid.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
      return AudioError{"PulseAudio: unsupported stream configuration"};
    }
    pa_channel_map map;
    if (config.channels == 3) {
      // Two speakers and the low-frequency channel, the order the downmix expects.
      pa_channel_map_init(&map);
      map.channels = 3;
      map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
      map.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
      map.map[2] = PA_CHANNEL_POSITION_LFE;
    } else {
      // Other counts take the WAVEEX order, extended with further positions when the count has no
      // standard map.
      pa_channel_map_init_extend(&map, config.channels, PA_CHANNEL_MAP_WAVEEX);
    }
    stream_ = pa_stream_new(pulse_->context(), "Game audio", &sample_spec, &map);
    if (!stream_) return pulse_->last_error();
    // Callbacks are installed before connecting so every state change during the connection wakes
    // the wait below.
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    // A field of -1 leaves its value to the server; only fragsize is set, to 10 ms of this spec,
    // e.g. 48000 Hz stereo F32 gives 480 frames of 8 bytes = 3840 bytes.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_spec));
    // START_CORKED keeps data from arriving before play() uncorks; ADJUST_LATENCY asks the server
    // to size the source's own latency to the requested fragment.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return pulse_->last_error();
    }
    // Waits the same way connect() does, woken by on_state.
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return pulse_->last_error();
      pa_threaded_mainloop_wait(pulse_->loop());
    }
    // ready_ is set only after READY, so the failure states passed through during a failed open
    // never reach on_error_; the caller gets that error from the return value instead.
    ready_ = true;
    return {};
  }

  // Uncorks and waits for the server's answer. cork_result_ is written by the callback on the loop
  // thread with the lock held, so it is read here only after finish(); if the operation does not
  // end DONE, success stays 0 and the context's error is returned.
  Status play() override {
    Locked lock(pulse_->loop());
    int success = 0;
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int ok, void* userdata) {
          auto* self = static_cast<PulseInputStream*>(userdata);
          self->cork_result_ = ok;
          pa_threaded_mainloop_signal(self->pulse_->loop(), 0);
        },
        this);
    if (pulse_->finish(op)) success = cork_result_;
    if (!success) return pulse_->last_error();
    return {};
  }

 private:
  // Always signals so open()'s wait sees each change; after READY the first bad state clears
  // ready_ and calls on_error_, so later changes do not repeat the error.
  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    pa_threaded_mainloop_signal(self->pulse_->loop(), 0);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && !PA_STREAM_IS_GOOD(state)) {
      self->ready_ = false;
      self->on_error_(pulse_error(pa_context_errno(pa_stream_get_context(stream))));
    }
  }

  // Drains every readable fragment in one callback rather than only the announced amount. The span
  // passed to on_data_ is valid only until pa_stream_drop, so whatever the callback keeps it must
  // copy.
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t length = 0;
      // With nothing left to peek, pa_stream_drop must not be called, so the loop ends here
      // instead.
      if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
      // A hole (no data) is skipped; the client hears a short gap.
      if (data) self->on_data_(std::span(static_cast<const std::uint8_t*>(data), length));
      // A hole also needs the drop, otherwise the read position never moves past it.
      pa_stream_drop(stream);
    }
  }

  std::shared_ptr<Pulse> pulse_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;   // touched with the loop locked
  int cork_result_ = 0;  // touched with the loop locked
};

// A playback stream created idle by the host; play() connects it once to sink_, and from then on
// the loop thread fills each write request from source_.
class PulseOutputStream : public OutputStream {
 public:
  PulseOutputStream(std::shared_ptr<Pulse> pulse, std::string sink)
      : pulse_(std::move(pulse)), sink_(std::move(sink)) {}

  // Clearing the callbacks before disconnecting keeps on_write from running on a stream being
  // destroyed.
  ~PulseOutputStream() override {
    Locked lock(pulse_->loop());
    if (!stream_) return;
    // The source is pulled no more once the lock is released.
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // A second call while a stream exists is refused. The stream's rate and channel count come from
  // the source and its format is always F32LE, since the source yields floats.
  Status play(PlaybackSource source) override {
    Locked lock(pulse_->loop());
    if (stream_) return AudioError{"PulseAudio: the output already plays"};
    if (auto connected = pulse_->connect(); !connected) return connected.error();
    // PulseAudio converts the source's rate and channel count to the sink's.
    const pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32LE, source.sample_rate,
                                     static_cast<std::uint8_t>(source.channels)};
    // Same guard as in open(): the uint8_t cast would wrap counts above 255.
    if (source.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
      return AudioError{"PulseAudio: unsupported stream configuration"};
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, source.channels, PA_CHANNEL_MAP_DEFAULT);
    // source_ is in place before the stream exists, so on_write never pulls from an empty source.
    source_ = std::move(source);
    stream_ = pa_stream_new(pulse_->context(), "Microphone", &sample_spec, &map);
    if (!stream_) return pulse_->last_error();
    // This state callback gets the Pulse rather than this stream and only wakes the wait below.
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream*, void* userdata) {
          pa_threaded_mainloop_signal(static_cast<Pulse*>(userdata)->loop(), 0);
        },
        pulse_.get());
    pa_stream_set_write_callback(stream_, on_write, this);
    // Only tlength is set: 30 ms of this spec, e.g. 48000 Hz stereo F32 gives 1440 frames of 8
    // bytes = 11520 bytes; ADJUST_LATENCY makes the server aim its overall latency at it.
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUsec, &sample_spec));
    if (pa_stream_connect_playback(stream_, sink_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0) {
      return pulse_->last_error();
    }
    // Waits the same way connect() does.
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return pulse_->last_error();
      pa_threaded_mainloop_wait(pulse_->loop());
    }
  }

 private:
  // Writes whole frames only: asks for a buffer of up to wanted bytes, trims it to whole frames,
  // fills it sample by sample from source_ and commits it. With stereo, frames are 8 bytes, so a
  // 100-byte grant is cut to 96 bytes, i.e. 12 frames or 24 samples; a remainder below one frame
  // waits for the next request.
  static void on_write(pa_stream* stream, std::size_t wanted, void* userdata) {
    auto* self = static_cast<PulseOutputStream*>(userdata);
    const std::size_t frame_bytes = sizeof(float) * self->source_.channels;
    while (wanted >= frame_bytes) {
      void* data = nullptr;
      std::size_t length = wanted;
      if (pa_stream_begin_write(stream, &data, &length) < 0 || !data) return;
      length -= length % frame_bytes;
      // A buffer shorter than one frame is handed back, because each pa_stream_begin_write must be
      // followed by a write or a cancel.
      if (length == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      auto* out = static_cast<float*>(data);
      for (std::size_t i = 0; i < length / sizeof(float); ++i) out[i] = self->source_.next_sample();
      if (pa_stream_write(stream, data, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // min keeps wanted from wrapping below zero when the server grants more than was asked.
      wanted -= std::min(wanted, length);
    }
  }

  std::shared_ptr<Pulse> pulse_;
  std::string sink_;
  PlaybackSource source_;        // pulled with the loop locked
  pa_stream* stream_ = nullptr;  // used with the loop locked
};

// Each query goes to the server afresh and nothing about devices is cached, so a device that has
// gone fails on the next call that names it.
class PulseHost : public AudioHost {
 public:
  explicit PulseHost(std::string server) : pulse_(std::make_shared<Pulse>(std::move(server))) {}

  // Sinks are listed before sources under one lock. A sink's monitor also appears among the
  // sources under its own source id.
  Result<std::vector<DeviceHandle>> devices() override {
    if (!pulse_->loop()) return AudioError{"PulseAudio: cannot start the main loop"};
    Locked lock(pulse_->loop());
    std::vector<DeviceHandle> out;
    for (const bool sinks : {true, false}) {
      auto list = pulse_->list(sinks, nullptr);
      if (!list) return list.error();
      for (const auto& info : *list) {
        out.push_back({std::string(sinks ? kSinkPrefix : kSourcePrefix) + info.name});
      }
    }
    return out;
  }

  // The human-readable description is preferred; the raw server name is used when it is empty.
  Result<std::string> device_name(const DeviceHandle& device) override {
    auto found = info(device);
    if (!found) return found.error();
    return found->description.empty() ? found->name : found->description;
  }

  // A source offers exactly one config, its own spec; a sink yields an empty list, which
  // default_input_config turns into an error.
  Result<std::vector<StreamConfig>> input_configs(const DeviceHandle& device) override {
    auto found = info(device);
    if (!found) return found.error();
    if (is_sink(device)) return std::vector<StreamConfig>{};
    return std::vector<StreamConfig>{config_of(found->sample_spec)};
  }

  // A sink offers exactly one config, its own spec; a source yields an empty list, which
  // default_output_config turns into an error.
  Result<std::vector<StreamConfig>> output_configs(const DeviceHandle& device) override {
    auto found = info(device);
    if (!found) return found.error();
    if (!is_sink(device)) return std::vector<StreamConfig>{};
    return std::vector<StreamConfig>{config_of(found->sample_spec)};
  }

  // Asks the server for its default sink name; any failure, or a server with no default sink,
  // gives nullopt without further detail.
  std::optional<DeviceHandle> default_output_device() override {
    if (!pulse_->loop()) return std::nullopt;
    Locked lock(pulse_->loop());
    if (!pulse_->connect()) return std::nullopt;
    // Lives on this frame, which outlasts the callback because finish() waits for the operation.
    struct Answer {
      pa_threaded_mainloop* loop;
      std::string sink;
    } answer{pulse_->loop(), {}};
    pa_operation* op = pa_context_get_server_info(
        pulse_->context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* a = static_cast<Answer*>(userdata);
          // info can be null when the request fails; sink then stays empty and nullopt is
          // returned.
          if (info && info->default_sink_name) a->sink = info->default_sink_name;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &answer);
    if (!pulse_->finish(op) || answer.sink.empty()) return std::nullopt;
    return DeviceHandle{std::string(kSinkPrefix) + answer.sink};
  }

  Result<StreamConfig> default_input_config(const DeviceHandle& device) override {
    auto configs = input_configs(device);
    if (!configs) return configs.error();
    if (configs->empty()) return AudioError{"PulseAudio: " + device.id + " records nothing"};
    return configs->front();
  }

  Result<StreamConfig> default_output_config(const DeviceHandle& device) override {
    auto configs = output_configs(device);
    if (!configs) return configs.error();
    if (configs->empty()) return AudioError{"PulseAudio: " + device.id + " plays nothing"};
    return configs->front();
  }

  // A sink is recorded through its monitor source, a source directly; the config is not matched
  // against the device, PulseAudio converts. The lock covers only open(); if open() fails, the
  // stream's destructor takes the lock itself after this block's lock is gone.
  Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device,
                                                          const StreamConfig& config,
                                                          DataCallback on_data,
                                                          ErrorCallback on_error) override {
    auto found = info(device);
    if (!found) return found.error();
    const std::string source = is_sink(device) ? found->monitor_source : found->name;
    auto stream =
        std::make_unique<PulseInputStream>(pulse_, std::move(on_data), std::move(on_error));
    {
      Locked lock(pulse_->loop());
      if (auto opened = stream->open(source, config); !opened) return opened.error();
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  // Only checks that the sink exists; the stream connects to it when play() is called.
  Result<std::unique_ptr<OutputStream>> open_output_stream(const DeviceHandle& device) override {
    auto found = info(device);
    if (!found) return found.error();
    if (!is_sink(device)) return AudioError{"PulseAudio: " + device.id + " plays nothing"};
    return std::unique_ptr<OutputStream>(std::make_unique<PulseOutputStream>(pulse_, found->name));
  }

 private:
  // Checks and strips the prefix, then asks for that one device by name; e.g. "sink:foo" becomes a
  // sink query for "foo", while an id without either prefix fails the prefix check.
  Result<DeviceInfo> info(const DeviceHandle& device) {
    if (!pulse_->loop()) return AudioError{"PulseAudio: cannot start the main loop"};
    const bool sink = is_sink(device);
    const std::string_view prefix = sink ? kSinkPrefix : kSourcePrefix;
    if (!device.id.starts_with(prefix)) return AudioError{"PulseAudio: no device " + device.id};
    const std::string name = device.id.substr(prefix.size());
    Locked lock(pulse_->loop());
    auto list = pulse_->list(sink, name.c_str());
    if (!list) return list.error();
    if (list->empty()) return AudioError{"PulseAudio: no device " + device.id};
    return std::move(list->front());
  }

  std::shared_ptr<Pulse> pulse_;
};

}  // namespace

// Construction does not fail; a loop that could not start shows up as an error from each later
// call.
std::unique_ptr<AudioHost> pulse_audio_host(std::string server) {
  return std::make_unique<PulseHost>(std::move(server));
}

}  // namespace quor::audio
