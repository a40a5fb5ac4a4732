/*
 * Looks up each GL call the capture shim needs by its C name in the process's global symbol scope,
 * leaving a slot null when nothing loaded exports it.
 */
#include <dlfcn.h>

#include <type_traits>

#include "platform/opengl/opengl.h"

namespace opengl {

GlEntryPoints findGlEntryPoints() {
  auto find = [](auto& slot, const char* name) {
    // Casts dlsym's void* to the slot's own function-pointer type, so one helper fills every
    // differently typed field.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(RTLD_DEFAULT, name));
  };
  GlEntryPoints gl{};
  find(gl.wglGetCurrentContext, "wglGetCurrentContext");
  find(gl.wglGetProcAddress, "wglGetProcAddress");
  find(gl.glBindTexture, "glBindTexture");
  find(gl.glGetTexLevelParameteriv, "glGetTexLevelParameteriv");
  find(gl.glGetTexImage, "glGetTexImage");
  find(gl.glGetIntegerv, "glGetIntegerv");
  find(gl.glPixelStorei, "glPixelStorei");
  find(gl.glGetError, "glGetError");
  return gl;
}

}  // namespace opengl
