// A stand-in for a SteamVR game: loads its OpenVR client library from its own folder the way a
// game does, starts OpenVR, asks for interfaces, and runs frames (wait for poses, draw a test
// pattern per eye, submit both eyes, hand off). Prints one "game: " line per observation.
#include <dlfcn.h>
#include <time.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/d3d11/d3d11.h"
#include "platform/opengl/opengl.h"
#include "platform/openvr/openvr_client.h"
#include "platform/win32/win32.h"
#include "shared/shared_frame_memory.h"
#include "tools/fake_openvr_client/fake_openvr.h"
#include "tools/shared_frame/test_pattern.h"

namespace {

// What the game submits: its eye textures and their bounds.
struct Eyes {
  // Default size of each eye, used for both eyes unless --right-eye overrides a dimension.
  std::uint32_t eyeWidth = 64, eyeHeight = 32;
  std::uint32_t format = 28;                      // DXGI format of the Direct3D eye textures
  std::uint32_t rightWidth = 0, rightHeight = 0;  // 0: as the left eye
  bool hasBounds = false;
  vr::VRTextureBounds_t bounds{0, 0, 1, 1};
  bool hasRightBounds = false;  // the right eye's own bounds; else it takes --bounds
  vr::VRTextureBounds_t rightBounds{0, 0, 1, 1};

  // The right eye (1) takes its own width or height only when that value is nonzero: --eye 64x32
  // --right-eye 48x0 gives a 48x32 right eye.
  std::uint32_t width(int eye) const { return eye == 1 && rightWidth ? rightWidth : eyeWidth; }
  std::uint32_t height(int eye) const { return eye == 1 && rightHeight ? rightHeight : eyeHeight; }
  // Null when no bounds were given, so Submit then receives a null bounds pointer.
  const vr::VRTextureBounds_t* boundsOf(int eye) const {
    if (eye == 1 && hasRightBounds) return &rightBounds;
    return hasBounds ? &bounds : nullptr;
  }
};

// Command-line settings; parse fills each from its flag.
struct Options {
  std::string client;
  bool exports = false;
  std::vector<std::string> interfaces;
  bool showPatches = false;
  std::string compositor;
  int frames = 0;
  vr::EVRSubmitFlags flags = vr::Submit_Default;
  std::vector<std::string> systems;
  int polls = 0;
  bool openGl = false;
  bool sharedTextures = false;
  std::uint32_t stillDrawingMaps = 0;
  bool watch = false;
  bool timestamps = false;  // a line per frame with the time its first eye went (CLOCK_MONOTONIC)
  Eyes eyes;
  // From frame `laterFrom` on (0: never) the game submits `later`: the eye options given after
  // --from-frame, over those given before it.
  int laterFrom = 0;
  Eyes later;

  // With --from-frame 5, frames 1 to 4 use eyes and frames 5 onward use later.
  const Eyes& eyesOf(int frame) const { return laterFrom && frame >= laterFrom ? later : eyes; }
};

// Splits on commas and drops empty pieces, so "a,,b," gives {"a","b"} and "" gives nothing.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string part =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

int usage() {
  std::fprintf(stderr,
               "usage: kestrova-test-game [--client PATH] [--exports] [--interfaces V,...] "
               "[--show-patches] [--compositor VERSION --frames N [--eye WxH] [--flags N] [--gl] "
               "[--bounds u0,v0,u1,v1] [--right-bounds u0,v0,u1,v1] [--format N] [--right-eye WxH] "
               "[--shared] "
               "[--still-drawing N] [--watch] [--timestamps] [--from-frame N EYE OPTIONS...]] "
               "[--systems V,... --polls N]\n");
  // Exit status 2 marks bad arguments, apart from the 1 used for load and runtime failures.
  return 2;
}

// Fills o from argv and returns false on an unknown flag, a flag missing its value, or a malformed
// size or bounds. Eye options go to whichever Eyes e points at: o.eyes at first, then, after
// --from-frame, o.later, which starts as a copy of the eye options seen so far. Numbers read with
// atoi become 0 when not numeric.
bool parse(int argc, char** argv, Options& o) {
  Eyes* e = &o.eyes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument when there is one; when it is missing, the flag's condition fails
    // and the argument falls through to the final else, which rejects it.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--exports") {
      o.exports = true;
    } else if (arg == "--format" && (v = value())) {
      e->format = static_cast<std::uint32_t>(std::atoi(v));
    } else if (arg == "--right-eye" && (v = value())) {
      if (std::sscanf(v, "%ux%u", &e->rightWidth, &e->rightHeight) != 2) return false;
    } else if (arg == "--from-frame" && (v = value()) && e == &o.eyes) {
      o.laterFrom = std::atoi(v);
      if (o.laterFrom < 1) return false;
      o.later = o.eyes;
      e = &o.later;
    } else if (arg == "--shared") {
      o.sharedTextures = true;
    } else if (arg == "--still-drawing" && (v = value())) {
      o.stillDrawingMaps = static_cast<std::uint32_t>(std::atoi(v));
    } else if (arg == "--watch") {
      o.watch = true;
    } else if (arg == "--timestamps") {
      o.timestamps = true;
    } else if (arg == "--gl") {
      o.openGl = true;
    } else if ((arg == "--bounds" || arg == "--right-bounds") && (v = value())) {
      const bool right = arg == "--right-bounds";
      vr::VRTextureBounds_t& b = right ? e->rightBounds : e->bounds;
      if (std::sscanf(v, "%f,%f,%f,%f", &b.uMin, &b.vMin, &b.uMax, &b.vMax) != 4) return false;
      (right ? e->hasRightBounds : e->hasBounds) = true;
    } else if (arg == "--show-patches") {
      o.showPatches = true;
    } else if (arg == "--client" && (v = value())) {
      o.client = v;
    } else if (arg == "--interfaces" && (v = value())) {
      o.interfaces = split(v);
    } else if (arg == "--compositor" && (v = value())) {
      o.compositor = v;
    } else if (arg == "--frames" && (v = value())) {
      o.frames = std::atoi(v);
    } else if (arg == "--eye" && (v = value())) {
      if (std::sscanf(v, "%ux%u", &e->eyeWidth, &e->eyeHeight) != 2) return false;
    } else if (arg == "--flags" && (v = value())) {
      // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal flag values.
      o.flags = static_cast<vr::EVRSubmitFlags>(std::strtoul(v, nullptr, 0));
    } else if (arg == "--systems" && (v = value())) {
      o.systems = split(v);
    } else if (arg == "--polls" && (v = value())) {
      o.polls = std::atoi(v);
    } else {
      return false;
    }
  }
  return true;
}

// The format attribute lets the compiler check callers' arguments against the format string.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints one "game: " line, cut at 511 characters, and flushes at once so each line is out before
// the game moves on, even when stdout is a pipe.
void say(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::printf("game: %s\n", line);
  std::fflush(stdout);
}

// Looks up the client library's exports by name; get returns null for a missing symbol.
class Client {
 public:
  explicit Client(void* module) : module_(module) {}
  template <typename Fn>
  Fn get(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(module_, name));
  }

 private:
  void* module_;
};

// Reads the given slot of the object's function table and casts it to Fn; callers pass the object
// itself as the first argument, so calls go by a slot number chosen per interface version.
template <typename Fn>
Fn entry(void* object, int index) {
  return reinterpret_cast<Fn>(vr::functionTable(object)[index]);
}

// Calls each export of the client library once and prints what it returns; error is reset before
// each init or lookup so each printed error belongs to that call alone.
void callEveryExport(const Client& c) {
  say("VR_IsRuntimeInstalled=%d", c.get<vr::VR_IsRuntimeInstalled_t>("VR_IsRuntimeInstalled")());
  say("VR_IsHmdPresent=%d", c.get<vr::VR_IsHmdPresent_t>("VR_IsHmdPresent")());
  char path[64] = "unset";
  std::uint32_t required = 0;
  const bool gotPath =
      c.get<vr::VR_GetRuntimePath_t>("VR_GetRuntimePath")(path, sizeof path, &required);
  say("VR_GetRuntimePath=%d path=%s required=%u", gotPath, gotPath ? path : "", required);
  say("VR_GetStringForHmdError='%s'",
      c.get<vr::VR_GetStringForHmdError_t>("VR_GetStringForHmdError")(vr::VRInitError_Unknown));
  say("VR_GetVRInitErrorAsEnglishDescription='%s'",
      c.get<vr::VR_GetVRInitErrorAsEnglishDescription_t>("VR_GetVRInitErrorAsEnglishDescription")(
          vr::VRInitError_Unknown));
  say("VR_GetVRInitErrorAsSymbol='%s'",
      c.get<vr::VR_GetVRInitErrorAsSymbol_t>("VR_GetVRInitErrorAsSymbol")(vr::VRInitError_Unknown));
  say("VR_IsInterfaceVersionValid=%d",
      c.get<vr::VR_IsInterfaceVersionValid_t>("VR_IsInterfaceVersionValid")("IVRSystem_022"));
  vr::EVRInitError error = vr::VRInitError_None;
  std::intptr_t token =
      c.get<vr::VR_InitInternal_t>("VR_InitInternal")(&error, vr::VRApplication_Scene);
  say("VR_InitInternal=%" PRIdPTR " error=%d", token, static_cast<int>(error));
  error = vr::VRInitError_None;
  token = c.get<vr::VR_InitInternal2_t>("VR_InitInternal2")(&error, vr::VRApplication_Scene, "{}");
  say("VR_InitInternal2=%" PRIdPTR " error=%d", token, static_cast<int>(error));
  say("VR_GetInitToken=%u", c.get<vr::VR_GetInitToken_t>("VR_GetInitToken")());
  error = vr::VRInitError_None;
  void* object =
      c.get<vr::VR_GetGenericInterface_t>("VR_GetGenericInterface")("IVRCompositor_022", &error);
  say("VR_GetGenericInterface=%s error=%d", object ? "object" : "null", static_cast<int>(error));
  using PassThrough = std::intptr_t (*)(std::intptr_t, double, std::intptr_t);
  // These exports are optional: each one present is called with 7, 2.5 and -3 and its result
  // printed, and a missing one prints -1.
  for (const char* name :
       {"LiquidVR", "VRControlPanel", "VRHeadsetView", "VRPaths", "VRVirtualDisplay"}) {
    auto fn = c.get<PassThrough>(name);
    say("%s=%" PRIdPTR, name, fn ? fn(7, 2.5, -3) : -1);
  }
  using RuntimePath = const char* (*)();
  auto runtimePath = c.get<RuntimePath>("VR_RuntimePath");
  const char* runtime = runtimePath ? runtimePath() : nullptr;
  say("VR_RuntimePath=%s", runtime ? runtime : "(null)");
  c.get<vr::VR_ShutdownInternal_t>("VR_ShutdownInternal")();
  say("VR_ShutdownInternal done");
}

// Lists the function-table slots whose entry no longer equals the pristine one, as "3,7" or
// "none". The object must be a fake_openvr InterfaceObject, so this applies only when the loaded
// client is that library.
void showPatches(const char* version, void* object) {
  const auto* fake = static_cast<const kestrova::fake_openvr::InterfaceObject*>(object);
  std::string slots;
  for (int i = 0; i < fake->entries; ++i) {
    if (fake->table[i] == fake->pristine[i]) continue;
    if (!slots.empty()) slots += ',';
    slots += std::to_string(i);
  }
  say("patched %s slots=%s", version, slots.empty() ? "none" : slots.c_str());
}

// One texture per eye (and per set of eye options), filled each frame with that eye's picture
// (top row first in the picture; OpenGL textures hold it bottom row first, as a GL game renders
// it).
class EyeTextures {
 public:
  // OpenGL mode makes a context and two texture names reused every frame, since glTexImage2D
  // respecifies storage at that frame's size on each draw. Direct3D textures have a fixed size, so
  // both option sets are created up front: set 0 for eyes and set 1 for later.
  explicit EyeTextures(const Options& o) : o_(o) {
    if (o.openGl) {
      opengl::wglCreateContext();
      opengl::glGenTextures(2, names_);
      return;
    }
    d3d11::D3D11CreateDevice(&device_, o.stillDrawingMaps);
    device_->GetImmediateContext(&context_);
    create(0, o.eyes);
    if (o.laterFrom) create(1, o.later);
  }

  ~EyeTextures() {
    for (auto& set : textures_) {
      for (auto* texture : set) {
        if (texture) texture->Release();
      }
    }
    if (context_) context_->Release();
    if (device_) device_->Release();
  }

  // Fills the eye's texture with the given test picture and returns the Texture_t to submit. The
  // Direct3D path uploads rows of width*4 bytes straight into that frame's set; the OpenGL path
  // first reverses the rows, so with height 32, picture row 0 lands in texture row 31.
  vr::Texture_t draw(int frame, int eye, std::uint32_t picture) {
    const int set = o_.laterFrom && frame >= o_.laterFrom ? 1 : 0;
    const Eyes& e = o_.eyesOf(frame);
    const std::uint32_t width = e.width(eye), height = e.height(eye);
    const auto pixels = kestrova::testing::testPattern(picture, width, height);
    if (!o_.openGl) {
      context_->UpdateSubresource(textures_[set][eye], 0, nullptr, pixels.data(), width * 4, 0);
      return {textures_[set][eye], vr::TextureType_DirectX, vr::ColorSpace_Auto};
    }
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> bottomUp(pixels.size());
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(bottomUp.data() + (height - 1 - y) * row, pixels.data() + y * row, row);
    }
    opengl::glBindTexture(opengl::GL_TEXTURE_2D, names_[eye]);
    opengl::glTexImage2D(opengl::GL_TEXTURE_2D, 0, static_cast<opengl::GLint>(opengl::GL_RGBA),
                         static_cast<opengl::GLsizei>(width), static_cast<opengl::GLsizei>(height),
                         0, opengl::GL_RGBA, opengl::GL_UNSIGNED_BYTE, bottomUp.data());
    return {reinterpret_cast<void*>(static_cast<std::uintptr_t>(names_[eye])),
            vr::TextureType_OpenGL, vr::ColorSpace_Auto};
  }

 private:
  // Creates both eye textures of one set at that set's sizes and format, marked shareable when
  // --shared was given; a failure prints the size and format and ends the process with status 1.
  void create(int set, const Eyes& e) {
    for (int eye = 0; eye < 2; ++eye) {
      d3d11::D3D11_TEXTURE2D_DESC desc{};
      desc.Width = e.width(eye);
      desc.Height = e.height(eye);
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = static_cast<d3d11::DXGI_FORMAT>(e.format);
      desc.SampleDesc.Count = 1;
      desc.Usage = d3d11::D3D11_USAGE_DEFAULT;
      desc.BindFlags = d3d11::D3D11_BIND_RENDER_TARGET | d3d11::D3D11_BIND_SHADER_RESOURCE;
      desc.MiscFlags = o_.sharedTextures ? d3d11::D3D11_RESOURCE_MISC_SHARED : 0;
      if (d3d11::FAILED(device_->CreateTexture2D(&desc, nullptr, &textures_[set][eye]))) {
        say("cannot create eye texture %ux%u format %u", desc.Width, desc.Height, e.format);
        std::exit(1);
      }
    }
  }

  // Refers to the caller's Options, which must outlive this object.
  const Options& o_;
  d3d11::ID3D11Device* device_ = nullptr;
  d3d11::ID3D11DeviceContext* context_ = nullptr;
  d3d11::ID3D11Texture2D* textures_[2][2] = {};
  opengl::GLuint names_[2] = {};
};

// Reports each frame the shim publishes, naming the game frame whose pictures it holds.
class Watcher {
 public:
  // Opens the shared frame mapping lazily, retrying on each call until it exists, then reads the
  // newest frame after lastSequence_. A published frame holds both eyes side by side, so each row
  // is eyeWidth*8 bytes; its left half is compared with picture 2k, the left eye of game frame k,
  // trying k from lastFrame down to 1. It prints the first match, or 0 when none matches: after
  // frame 10, a published frame holding frame 8's pictures prints 8.
  void check(int lastFrame) {
    if (!mapping_.valid()) {
      auto result = kestrova::openExistingSharedFrameMemory(
          win32::hostPath(kestrova::kSharedFrameWindowsPath));
      if (!result.mapping.valid()) return;
      mapping_ = std::move(result.mapping);
    }
    auto frame = kestrova::readLatestFrame(*mapping_.memory(), lastSequence_);
    if (!frame) return;
    lastSequence_ = frame->header.sequenceNumber;
    const std::uint32_t eyeWidth = frame->header.width / 2, height = frame->header.height;
    int found = 0;
    for (int k = lastFrame; k >= 1 && !found; --k) {
      const auto left =
          kestrova::testing::testPattern(static_cast<std::uint32_t>(2 * k), eyeWidth, height);
      bool same = true;
      for (std::uint32_t y = 0; y < height && same; ++y) {
        same = std::memcmp(frame->pixels.data() + y * eyeWidth * 8, left.data() + y * eyeWidth * 4,
                           eyeWidth * 4) == 0;
      }
      if (same) found = k;
    }
    say("published frame %d %ux%u format=%u", found, frame->header.width, height,
        frame->header.format);
  }

 private:
  kestrova::SharedFrameMapping mapping_;
  // Sequence number of the last frame reported; 0 before any.
  std::uint32_t lastSequence_ = 0;
};

// Runs o.frames frames, each waiting for poses, drawing and submitting both eyes, handing off,
// then optionally reporting the published frame. Submit and PostPresentHandoff are called by the
// slots in the layout for the compositor version.
void runFrames(void* compositor, const Options& o) {
  EyeTextures eyes(o);
  Watcher watcher;
  for (int frame = 1; frame <= o.frames; ++frame) {
    vr::TrackedDevicePose_t render[vr::k_unMaxTrackedDeviceCount] = {};
    vr::TrackedDevicePose_t game[vr::k_unMaxTrackedDeviceCount] = {};
    const auto wait =
        entry<vr::compositor::WaitGetPoses_t>(compositor, vr::compositor::kWaitGetPoses)(
            compositor, render, vr::k_unMaxTrackedDeviceCount, game, vr::k_unMaxTrackedDeviceCount);
    // Device 0's pose; column 3 of the 3x4 matrix is its position, printed as x,y,z.
    const auto& head = render[0].mDeviceToAbsoluteTracking.m;
    say("frame %d wait=%d head=%.3f,%.3f,%.3f valid=%d connected=%d", frame, static_cast<int>(wait),
        head[0][3], head[1][3], head[2][3], render[0].bPoseIsValid, render[0].bDeviceIsConnected);
    // The version number is what follows the last underscore, so "IVRCompositor_022" selects
    // layout 22.
    const auto layout = vr::compositor::layoutForVersion(
        std::atoi(o.compositor.c_str() + o.compositor.rfind('_') + 1));
    long long submittedAt = 0;
    for (int eye = 0; eye < 2; ++eye) {
      // Each eye of each frame is its own picture, so a reader can tell them apart.
      const vr::Texture_t texture =
          eyes.draw(frame, eye, static_cast<std::uint32_t>(frame * 2 + eye));
      const vr::VRTextureBounds_t* bounds = o.eyesOf(frame).boundsOf(eye);
      // The frame is submitted when the game hands over its first eye: the shim may publish
      // the pair before the second Submit returns.
      if (eye == 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Microseconds from CLOCK_MONOTONIC: 12 s and 345678000 ns give 12345678.
        submittedAt = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      }
      const auto result = entry<vr::compositor::Submit_t>(compositor, layout.submit)(
          compositor, static_cast<vr::EVREye>(eye), &texture, bounds, o.flags);
      // Only failed submits print a line.
      if (result != vr::VRCompositorError_None)
        say("frame %d submit eye=%d error=%d", frame, eye, static_cast<int>(result));
    }
    if (o.timestamps) say("submitted frame %d at_us=%lld", frame, submittedAt);
    // Called once per frame, after both eyes are submitted.
    entry<vr::compositor::PostPresentHandoff_t>(compositor, layout.postPresentHandoff)(compositor);
    if (o.watch) watcher.check(frame);
  }
}

// Gets the named IVRSystem version and, when kLayouts lists it, polls for events polls times and
// reports three bool queries through that layout's slots; a version absent from kLayouts gets no
// polls or queries.
void runSystem(const Client& client, const std::string& version, int polls) {
  vr::EVRInitError error = vr::VRInitError_None;
  void* system =
      client.get<vr::VR_GetGenericInterface_t>("VR_GetGenericInterface")(version.c_str(), &error);
  if (!system) {
    say("system %s null", version.c_str());
    return;
  }
  for (const auto& layout : vr::system::kLayouts) {
    if (version != layout.version) continue;
    for (int i = 0; i < polls; ++i) {
      vr::VREvent_t event{};
      const bool got = entry<vr::system::PollNextEvent_t>(system, layout.pollNextEvent)(
          system, &event, sizeof event);
      if (got) {
        say("%s event %u", version.c_str(), event.eventType);
      } else {
        say("%s no event", version.c_str());
      }
    }
    say("%s input=%d pause=%d reduce=%d", version.c_str(),
        entry<vr::system::BoolQuery_t>(system, layout.isInputAvailable)(system),
        entry<vr::system::BoolQuery_t>(system, layout.shouldApplicationPause)(system),
        entry<vr::system::BoolQuery_t>(system,
                                       layout.shouldApplicationReduceRenderingWork)(system));
  }
  // Version 012 also reports the focus-captured query five times in a row.
  if (version == "IVRSystem_012") {
    for (int i = 0; i < 5; ++i) {
      say("%s focusCaptured=%d", version.c_str(),
          entry<vr::system::BoolQuery_t>(
              system, vr::system::kIsInputFocusCapturedByAnotherProcess012)(system));
    }
  }
}

}  // namespace

// With no --client, loads openvr_api.so from the executable's own folder, found through
// /proc/self/exe; if that link cannot be read, the bare file name goes to dlopen, which then
// searches the library path. --exports runs callEveryExport alone; otherwise it initialises,
// requests each --interfaces version, runs each --systems version, drives compositor frames if one
// was named, and shuts down.
int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage();
  if (o.client.empty()) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    o.client = (exe.parent_path() / "openvr_api.so").string();
  }
  void* module = dlopen(o.client.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "kestrova-test-game: cannot load %s: %s\n", o.client.c_str(), dlerror());
    return 1;
  }
  const Client client(module);
  say("loaded %s", o.client.c_str());
  if (o.exports) {
    callEveryExport(client);
    say("done");
    return 0;
  }

  vr::EVRInitError error = vr::VRInitError_None;
  // Only the init error is printed; the returned token is not used.
  client.get<vr::VR_InitInternal2_t>("VR_InitInternal2")(&error, vr::VRApplication_Scene, "{}");
  say("init error=%d", static_cast<int>(error));
  auto getInterface = client.get<vr::VR_GetGenericInterface_t>("VR_GetGenericInterface");
  for (const std::string& version : o.interfaces) {
    // error is overwritten by each lookup and not printed; only whether an object came back is
    // reported.
    void* object = getInterface(version.c_str(), &error);
    say("interface %s %s", version.c_str(), object ? "object" : "null");
    if (object && o.showPatches) showPatches(version.c_str(), object);
  }
  for (const std::string& version : o.systems) runSystem(client, version, o.polls);
  if (!o.compositor.empty()) {
    void* compositor = getInterface(o.compositor.c_str(), &error);
    if (!compositor) {
      say("no compositor");
      // A missing compositor ends the run with status 1.
      return 1;
    }
    runFrames(compositor, o);
  }
  client.get<vr::VR_ShutdownInternal_t>("VR_ShutdownInternal")();
  say("done");
  return 0;
}
