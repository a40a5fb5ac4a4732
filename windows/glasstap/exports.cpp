// glasstap.so: the exports a game resolves from its OpenVR client library. Each one forwards to
// the real library through the module's logic and never lets an exception out.
#include "windows/glasstap/glasstap.h"

// C linkage keeps each name unmangled, as the game resolves it by its plain name. Default
// visibility exports it from the shared object even when other symbols are hidden.
#define GLASSTAP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename Fn>
Fn real(const char* name) {
  // A failed lookup yields a null function pointer, so each export's if (auto fn = ...) skips the
  // call and falls to its own default result; the lookup is repeated on every call.
  return reinterpret_cast<Fn>(glasstap::realExport(name));
}

}  // namespace

GLASSTAP_EXPORT std::intptr_t VR_InitInternal(vr::EVRInitError* error,
                                              vr::EVRApplicationType type) {
  try {
    // Runs before the real library is looked up, so the frame memory is attached even when the
    // library is missing; an exception from either step ends in the failure result below.
    glasstap::prepareInit();
    if (auto fn = real<vr::VR_InitInternal_t>("VR_InitInternal")) return fn(error, type);
  } catch (...) {
  }
  // Without a runtime the game must see a failed start, not a silent success.
  if (error) *error = vr::VRInitError_Unknown;
  // A zero token with VRInitError_Unknown is the result for no library, no export, or an
  // exception.
  return 0;
}

GLASSTAP_EXPORT std::intptr_t VR_InitInternal2(vr::EVRInitError* error, vr::EVRApplicationType type,
                                               const char* startupInfo) {
  try {
    glasstap::prepareInit();
    // Same order as VR_InitInternal: prepare first, then forward with the startup string
    // unchanged.
    if (auto fn = real<vr::VR_InitInternal2_t>("VR_InitInternal2")) {
      return fn(error, type, startupInfo);
    }
  } catch (...) {
  }
  if (error) *error = vr::VRInitError_Unknown;
  return 0;
}

GLASSTAP_EXPORT void* VR_GetGenericInterface(const char* version, vr::EVRInitError* error) {
  try {
    auto fn = real<vr::VR_GetGenericInterface_t>("VR_GetGenericInterface");
    // Without the real function, the game gets InterfaceNotFound and null, and
    // afterGenericInterface is not called, so nothing is logged or hooked.
    if (!fn) {
      if (error) *error = vr::VRInitError_Init_InterfaceNotFound;
      return nullptr;
    }
    void* object = fn(version, error);
    // Runs after the real call so it can log the error the real call wrote and hook the object it
    // returned; the same pointer then goes back to the game.
    glasstap::afterGenericInterface(version, object, error);
    return object;
  } catch (...) {
    return nullptr;
  }
}

GLASSTAP_EXPORT void VR_ShutdownInternal() {
  try {
    if (auto fn = real<vr::VR_ShutdownInternal_t>("VR_ShutdownInternal")) fn();
  } catch (...) {
  }
}

GLASSTAP_EXPORT std::uint32_t VR_GetInitToken() {
  try {
    if (auto fn = real<vr::VR_GetInitToken_t>("VR_GetInitToken")) return fn();
  } catch (...) {
  }
  return 0;
}

GLASSTAP_EXPORT bool VR_GetRuntimePath(char* buffer, std::uint32_t bufferSize,
                                       std::uint32_t* requiredSize) {
  try {
    if (auto fn = real<vr::VR_GetRuntimePath_t>("VR_GetRuntimePath")) {
      return fn(buffer, bufferSize, requiredSize);
    }
  } catch (...) {
  }
  return false;
}

GLASSTAP_EXPORT const char* VR_GetStringForHmdError(vr::EVRInitError error) {
  try {
    if (auto fn = real<vr::VR_GetStringForHmdError_t>("VR_GetStringForHmdError")) return fn(error);
  } catch (...) {
  }
  // A string literal lives for the whole process, so a caller may keep the returned pointer.
  return "";
}

GLASSTAP_EXPORT const char* VR_GetVRInitErrorAsEnglishDescription(vr::EVRInitError error) {
  try {
    if (auto fn = real<vr::VR_GetVRInitErrorAsEnglishDescription_t>(
            "VR_GetVRInitErrorAsEnglishDescription")) {
      return fn(error);
    }
  } catch (...) {
  }
  return "";
}

GLASSTAP_EXPORT const char* VR_GetVRInitErrorAsSymbol(vr::EVRInitError error) {
  try {
    if (auto fn = real<vr::VR_GetVRInitErrorAsSymbol_t>("VR_GetVRInitErrorAsSymbol")) {
      return fn(error);
    }
  } catch (...) {
  }
  return "";
}

GLASSTAP_EXPORT bool VR_IsHmdPresent() {
  try {
    if (auto fn = real<vr::VR_IsHmdPresent_t>("VR_IsHmdPresent")) return fn();
  } catch (...) {
  }
  // Without the library, these queries answer false, the same as a machine with no runtime or
  // headset.
  return false;
}

GLASSTAP_EXPORT bool VR_IsInterfaceVersionValid(const char* version) {
  try {
    if (auto fn = real<vr::VR_IsInterfaceVersionValid_t>("VR_IsInterfaceVersionValid")) {
      return fn(version);
    }
  } catch (...) {
  }
  return false;
}

GLASSTAP_EXPORT bool VR_IsRuntimeInstalled() {
  try {
    if (auto fn = real<vr::VR_IsRuntimeInstalled_t>("VR_IsRuntimeInstalled")) return fn();
  } catch (...) {
  }
  return false;
}

// Called by the pass-through stubs below with every argument register saved.
extern "C" __attribute__((visibility("hidden"))) void* glasstap_resolve_pass_through(
    const char* name) {
  // Exceptions must not travel up into the hand-written assembly caller, so any thrown here
  // becomes null, which the trampoline turns into a zero return.
  try {
    return glasstap::realExport(name);
  } catch (...) {
    return nullptr;
  }
}

// The pass-through exports have no code of their own on Windows (the loader binds them to the
// real library). Here each is a stub that resolves the real function and jumps to it with the
// caller's registers and stack untouched, so their parameter lists never need declaring.
// Without the real library they return 0.
#define GLASSTAP_PASS_THROUGH(name)          \
  ".globl " #name                            \
  "\n"                                       \
  ".type " #name ",@function\n" #name        \
  ":\n"                                      \
  "  endbr64\n"                              \
  "  leaq glasstap_name_" #name              \
  "(%rip), %r11\n"                           \
  "  jmp glasstap_pass_through\n"            \
  ".size " #name ", .-" #name                \
  "\n"                                       \
  ".pushsection .rodata\n"                   \
  "glasstap_name_" #name ": .asciz \"" #name \
  "\"\n"                                     \
  ".popsection\n"

// Each pass-through stub jumps to this trampoline with its name's address in r11, a register no
// argument uses. The trampoline saves the six integer argument registers, rax (the vector-register
// count of a variadic call) and xmm0 to xmm7. After pushq %rbp the stack is 16-byte aligned, as
// the movdqa stores and the call need. After the lookup, leave restores the caller's stack
// exactly, so the real function gets the game's arguments and return address and returns straight
// to the game. Without a real function, rax, rdx and xmm0 are zeroed.
asm(R"(
.text
.type glasstap_pass_through,@function
glasstap_pass_through:
  pushq %rbp
  movq %rsp, %rbp
  subq $192, %rsp
  movq %rdi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movq %rdx, 16(%rsp)
  movq %rcx, 24(%rsp)
  movq %r8, 32(%rsp)
  movq %r9, 40(%rsp)
  movq %rax, 48(%rsp)
  movdqa %xmm0, 64(%rsp)
  movdqa %xmm1, 80(%rsp)
  movdqa %xmm2, 96(%rsp)
  movdqa %xmm3, 112(%rsp)
  movdqa %xmm4, 128(%rsp)
  movdqa %xmm5, 144(%rsp)
  movdqa %xmm6, 160(%rsp)
  movdqa %xmm7, 176(%rsp)
  movq %r11, %rdi
  call glasstap_resolve_pass_through
  movq %rax, %r11
  movq 0(%rsp), %rdi
  movq 8(%rsp), %rsi
  movq 16(%rsp), %rdx
  movq 24(%rsp), %rcx
  movq 32(%rsp), %r8
  movq 40(%rsp), %r9
  movq 48(%rsp), %rax
  movdqa 64(%rsp), %xmm0
  movdqa 80(%rsp), %xmm1
  movdqa 96(%rsp), %xmm2
  movdqa 112(%rsp), %xmm3
  movdqa 128(%rsp), %xmm4
  movdqa 144(%rsp), %xmm5
  movdqa 160(%rsp), %xmm6
  movdqa 176(%rsp), %xmm7
  leave
  testq %r11, %r11
  jz 1f
  jmp *%r11
1:
  xorl %eax, %eax
  xorl %edx, %edx
  pxor %xmm0, %xmm0
  ret
.size glasstap_pass_through, .-glasstap_pass_through
)" GLASSTAP_PASS_THROUGH(LiquidVR) GLASSTAP_PASS_THROUGH(VRControlPanel)
        GLASSTAP_PASS_THROUGH(VRHeadsetView) GLASSTAP_PASS_THROUGH(VRPaths)
            GLASSTAP_PASS_THROUGH(VRVirtualDisplay) GLASSTAP_PASS_THROUGH(VR_RuntimePath));
