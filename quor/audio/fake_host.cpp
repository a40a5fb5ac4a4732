/*
 * Implements the test audio host: device queries answer from devices_list and the error fields,
 * while building a capture or opening an output records a shared FakeStream or FakeOutput for the
 * test to wait for and drive. The caller gets a FakeInputStream or FakeOutputStream wrapping the
 * same shared object; its play marks the object playing or stores its source and then wakes
 * waiters through started, and its destructor marks it closed. Stream state changes under each
 * object's own mutex, the host's lists under the host's mutex.
 */
#include "quor/audio/fake_host.h"

namespace quor::audio {

namespace {

// Used by every query on an id that is not in devices_list.
AudioError no_device(const DeviceHandle& device) {
  return AudioError{"The device " + device.id + " is no longer available"};
}

}  // namespace

// The caller's handle of a stream; dropping it closes the stream.
class FakeInputStream : public InputStream {
 public:
  FakeInputStream(FakeAudioHost& host, std::shared_ptr<FakeStream> stream)
      : host_(host), stream_(std::move(stream)) {}
  // deliver calls on_data_ under this same lock, so a delivery already running finishes first and
  // every later one returns false.
  ~FakeInputStream() override {
    std::lock_guard lock(stream_->mutex_);
    stream_->closed_ = true;
  }
  Status play() override {
    // A play error leaves the stream unplaying, so wait_for_stream never returns it.
    if (host_.play_error) return AudioError{*host_.play_error};
    {
      std::lock_guard lock(stream_->mutex_);
      stream_->playing_ = true;
    }
    // Called only after the stream's lock is released: wait_for_stream holds the host's lock while
    // reading playing(), so taking the host's lock while holding the stream's could deadlock.
    host_.started();
    return {};
  }

 private:
  FakeAudioHost& host_;
  std::shared_ptr<FakeStream> stream_;
};

// The caller's handle of a playback; dropping it closes the output.
class FakeOutputStream : public OutputStream {
 public:
  FakeOutputStream(FakeAudioHost& host, std::shared_ptr<FakeOutput> output)
      : host_(host), output_(std::move(output)) {}
  ~FakeOutputStream() override {
    std::lock_guard lock(output_->mutex_);
    output_->closed_ = true;
  }
  // Storing the source is what makes config() non-empty, the condition wait_for_output waits for.
  Status play(PlaybackSource source) override {
    if (host_.play_error) return AudioError{*host_.play_error};
    {
      std::lock_guard lock(output_->mutex_);
      output_->source_ = std::move(source);
    }
    host_.started();
    return {};
  }

 private:
  FakeAudioHost& host_;
  std::shared_ptr<FakeOutput> output_;
};

// Samples reach the test as floats, so the format is always F32.
std::optional<StreamConfig> FakeOutput::config() const {
  std::lock_guard lock(mutex_);
  if (!source_) return std::nullopt;
  return StreamConfig{source_->sample_rate, source_->channels, SampleFormat::F32};
}

// Calls next_sample once per requested sample under the output's lock; before play or after close
// the result is empty.
std::vector<float> FakeOutput::pull(std::size_t samples) {
  std::lock_guard lock(mutex_);
  std::vector<float> out;
  if (!source_ || closed_) return out;
  for (std::size_t i = 0; i < samples; ++i) out.push_back(source_->next_sample());
  return out;
}

bool FakeOutput::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// One config that is both the only output config and the default output, with no input configs.
FakeDevice FakeDevice::output(std::string id, std::string name, StreamConfig config) {
  return {std::move(id), std::move(name), {}, {config}, std::nullopt, config};
}

FakeDevice FakeDevice::input(std::string id, std::string name, StreamConfig config) {
  return {std::move(id), std::move(name), {config}, {}, config, std::nullopt};
}

// on_data_ runs under the stream's lock, so a data callback that calls this stream's methods would
// deadlock.
bool FakeStream::deliver(std::span<const std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  if (closed_ || !playing_) return false;
  on_data_(buffer);
  return true;
}

// Unlike deliver, a failure reaches on_error even before the stream plays.
bool FakeStream::fail(std::string message) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  on_error_(AudioError{std::move(message)});
  return true;
}

bool FakeStream::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool FakeStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// `seen` is how many streams the test already knows: after one capture, wait_for_stream(1, ...)
// waits for the second to be built and play.
std::shared_ptr<FakeStream> FakeAudioHost::wait_for_stream(std::size_t seen,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool ready = changed_.wait_for(
      lock, timeout, [&] { return streams_.size() > seen && streams_[seen]->playing(); });
  return ready ? streams_[seen] : nullptr;
}

std::size_t FakeAudioHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::shared_ptr<FakeOutput> FakeAudioHost::wait_for_output(std::size_t seen,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool ready = changed_.wait_for(
      lock, timeout, [&] { return outputs_.size() > seen && outputs_[seen]->config(); });
  return ready ? outputs_[seen] : nullptr;
}

std::size_t FakeAudioHost::outputs_opened() const {
  std::lock_guard lock(mutex_);
  return outputs_.size();
}

// Notifying under the lock means a waiter between its check and its sleep cannot miss the wake-up.
void FakeAudioHost::started() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

// Linear search by id; with duplicate ids the first wins, and the pointer lasts only while
// devices_list is unchanged.
const FakeDevice* FakeAudioHost::find(const DeviceHandle& device) const {
  for (const auto& d : devices_list) {
    if (d.id == device.id) return &d;
  }
  return nullptr;
}

// Handles come in list order, including devices that have no configs.
Result<std::vector<DeviceHandle>> FakeAudioHost::devices() {
  if (enumeration_error) return AudioError{*enumeration_error};
  std::vector<DeviceHandle> out;
  for (const auto& d : devices_list) out.push_back({d.id});
  return out;
}

Result<std::string> FakeAudioHost::device_name(const DeviceHandle& device) {
  const FakeDevice* d = find(device);
  if (!d) return no_device(device);
  if (!d->name) return AudioError{"The name of " + device.id + " cannot be read"};
  return *d->name;
}

Result<std::vector<StreamConfig>> FakeAudioHost::input_configs(const DeviceHandle& device) {
  const FakeDevice* d = find(device);
  if (!d) return no_device(device);
  return d->inputs;
}

Result<std::vector<StreamConfig>> FakeAudioHost::output_configs(const DeviceHandle& device) {
  const FakeDevice* d = find(device);
  if (!d) return no_device(device);
  return d->outputs;
}

// The id is not checked against devices_list; a stale one yields a handle whose later queries fail
// with no_device.
std::optional<DeviceHandle> FakeAudioHost::default_output_device() {
  if (!default_output_id) return std::nullopt;
  return DeviceHandle{*default_output_id};
}

Result<StreamConfig> FakeAudioHost::default_input_config(const DeviceHandle& device) {
  const FakeDevice* d = find(device);
  if (!d) return no_device(device);
  if (!d->default_input) return AudioError{"No input configuration on " + device.id};
  return *d->default_input;
}

Result<StreamConfig> FakeAudioHost::default_output_config(const DeviceHandle& device) {
  const FakeDevice* d = find(device);
  if (!d) return no_device(device);
  if (!d->default_output) return AudioError{"No output configuration on " + device.id};
  return *d->default_output;
}

// The device is checked before build_error, and the stream is recorded only on success, not yet
// playing.
Result<std::unique_ptr<InputStream>> FakeAudioHost::build_input_stream(const DeviceHandle& device,
                                                                       const StreamConfig& config,
                                                                       DataCallback on_data,
                                                                       ErrorCallback on_error) {
  if (!find(device)) return no_device(device);
  if (build_error) return AudioError{*build_error};
  auto stream = std::make_shared<FakeStream>(config, std::move(on_data), std::move(on_error));
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
  }
  return std::unique_ptr<InputStream>(std::make_unique<FakeInputStream>(*this, stream));
}

// As with captures, the output is recorded only once both checks pass.
Result<std::unique_ptr<OutputStream>> FakeAudioHost::open_output_stream(
    const DeviceHandle& device) {
  const FakeDevice* d = find(device);
  if (!d) return no_device(device);
  if (output_error) return AudioError{*output_error};
  auto output = std::make_shared<FakeOutput>(device.id);
  {
    std::lock_guard lock(mutex_);
    outputs_.push_back(output);
  }
  return std::unique_ptr<OutputStream>(std::make_unique<FakeOutputStream>(*this, output));
}

}  // namespace quor::audio
