#pragma once

// An `AudioHost` whose devices a test lists and whose streams the test drives: it hands buffers
// to a capture's data callback and reports errors, and pulls the samples a playback's source
// gives, as the platform's audio thread would.

#include <condition_variable>
#include <mutex>

#include "quor/audio/audio.h"

namespace quor::audio {

struct FakeDevice {
  std::string id;
  std::optional<std::string> name;  // nothing: the name cannot be read
  std::vector<StreamConfig> inputs, outputs;
  std::optional<StreamConfig> default_input, default_output;

  static FakeDevice output(std::string id, std::string name, StreamConfig config);
  static FakeDevice input(std::string id, std::string name, StreamConfig config);
};

// The test's side of one capture stream. Deliveries and failures after the stream was closed
// (or before it plays) are ignored, as a platform stops calling back once a stream is closed.
class FakeStream {
 public:
  FakeStream(StreamConfig config, DataCallback on_data, ErrorCallback on_error)
      : config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  const StreamConfig& config() const { return config_; }
  bool deliver(std::span<const std::uint8_t> buffer);
  bool fail(std::string message);
  bool playing() const;
  bool closed() const;

 private:
  friend class FakeInputStream;
  mutable std::mutex mutex_;
  StreamConfig config_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool playing_ = false;  // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
};

// The test's side of one playback: pulls what the device would play. Nothing is pulled before
// the output plays or after it was closed.
class FakeOutput {
 public:
  explicit FakeOutput(std::string device_id) : device_id_(std::move(device_id)) {}
  const std::string& device_id() const { return device_id_; }
  // The source's channel count and rate, once it plays.
  std::optional<StreamConfig> config() const;
  std::vector<float> pull(std::size_t samples);
  bool closed() const;

 private:
  friend class FakeOutputStream;
  mutable std::mutex mutex_;
  std::string device_id_;
  std::optional<PlaybackSource> source_;  // guarded by mutex_
  bool closed_ = false;                   // guarded by mutex_
};

// Set up the public fields before the host is used from other threads.
class FakeAudioHost : public AudioHost {
 public:
  explicit FakeAudioHost(std::vector<FakeDevice> devices = {},
                         std::optional<std::string> default_output = std::nullopt)
      : devices_list(std::move(devices)), default_output_id(std::move(default_output)) {}

  std::vector<FakeDevice> devices_list;
  std::optional<std::string> default_output_id;
  std::optional<std::string> enumeration_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;  // for captures and playbacks
  std::optional<std::string> output_error;

  // The next stream built after `seen` streams, once it plays; nullptr after `timeout`.
  std::shared_ptr<FakeStream> wait_for_stream(std::size_t seen, std::chrono::milliseconds timeout);
  std::size_t streams_built() const;
  // The next output opened after `seen` outputs, once it plays; nullptr after `timeout`.
  std::shared_ptr<FakeOutput> wait_for_output(std::size_t seen, std::chrono::milliseconds timeout);
  std::size_t outputs_opened() const;

  Result<std::vector<DeviceHandle>> devices() override;
  Result<std::string> device_name(const DeviceHandle& device) override;
  Result<std::vector<StreamConfig>> input_configs(const DeviceHandle& device) override;
  Result<std::vector<StreamConfig>> output_configs(const DeviceHandle& device) override;
  std::optional<DeviceHandle> default_output_device() override;
  Result<StreamConfig> default_input_config(const DeviceHandle& device) override;
  Result<StreamConfig> default_output_config(const DeviceHandle& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device,
                                                          const StreamConfig& config,
                                                          DataCallback on_data,
                                                          ErrorCallback on_error) override;
  Result<std::unique_ptr<OutputStream>> open_output_stream(const DeviceHandle& device) override;

 private:
  friend class FakeInputStream;
  friend class FakeOutputStream;
  const FakeDevice* find(const DeviceHandle& device) const;
  void started();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeStream>> streams_;  // guarded by mutex_
  std::vector<std::shared_ptr<FakeOutput>> outputs_;  // guarded by mutex_
};

}  // namespace quor::audio
