// A CPU-backed stand-in for the few OpenGL calls a game and the capture shim make around an eye
// texture: per-thread current contexts, RGBA8 2D textures, and read-back with the pack state.
// It is one shared library, as the platform's GL is, so a game and the shim loaded into it see
// the same textures.
#pragma once

#include <cstdint>

namespace opengl {

using GLenum = std::uint32_t;
using GLuint = std::uint32_t;
using GLint = std::int32_t;
using GLsizei = std::int32_t;
using HGLRC = void*;

inline constexpr GLenum GL_NO_ERROR = 0;
inline constexpr GLenum GL_INVALID_ENUM = 0x0500;
inline constexpr GLenum GL_INVALID_VALUE = 0x0501;
inline constexpr GLenum GL_INVALID_OPERATION = 0x0502;
inline constexpr GLenum GL_TEXTURE_2D = 0x0DE1;
inline constexpr GLenum GL_TEXTURE_BINDING_2D = 0x8069;
inline constexpr GLenum GL_TEXTURE_WIDTH = 0x1000;
inline constexpr GLenum GL_TEXTURE_HEIGHT = 0x1001;
inline constexpr GLenum GL_PACK_ALIGNMENT = 0x0D05;
inline constexpr GLenum GL_PACK_ROW_LENGTH = 0x0D02;
inline constexpr GLenum GL_PIXEL_PACK_BUFFER = 0x88EB;
inline constexpr GLenum GL_PIXEL_PACK_BUFFER_BINDING = 0x88ED;
inline constexpr GLenum GL_RGBA = 0x1908;
inline constexpr GLenum GL_UNSIGNED_BYTE = 0x1401;

// The entry points have C names, as the platform's GL exports them, so a library that must not
// depend on GL (the capture shim) can find them in the process at run time (see GlEntryPoints).
extern "C" {
// Contexts: created current on the calling thread.
HGLRC wglCreateContext();
bool wglMakeCurrent(HGLRC context);
HGLRC wglGetCurrentContext();
// Extension entry points by name ("glBindBuffer"), or null.
void* wglGetProcAddress(const char* name);

void glGenTextures(GLsizei count, GLuint* names);
void glBindTexture(GLenum target, GLuint name);
// RGBA / unsigned byte only; rows bottom first, as GL stores them.
void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                  GLint border, GLenum format, GLenum type, const void* pixels);
void glGetTexLevelParameteriv(GLenum target, GLint level, GLenum name, GLint* value);
void glGetTexImage(GLenum target, GLint level, GLenum format, GLenum type, void* pixels);
void glGetIntegerv(GLenum name, GLint* value);
void glPixelStorei(GLenum name, GLint value);
void glBindBuffer(GLenum target, GLuint buffer);
GLenum glGetError();
}

using PFNGLBINDBUFFERPROC = void (*)(GLenum target, GLuint buffer);

// The calls the capture shim makes, looked up in the process's global scope: present when the
// game loaded GL, all null otherwise.
struct GlEntryPoints {
  HGLRC (*wglGetCurrentContext)();
  void* (*wglGetProcAddress)(const char*);
  void (*glBindTexture)(GLenum, GLuint);
  void (*glGetTexLevelParameteriv)(GLenum, GLint, GLenum, GLint*);
  void (*glGetTexImage)(GLenum, GLint, GLenum, GLenum, void*);
  void (*glGetIntegerv)(GLenum, GLint*);
  void (*glPixelStorei)(GLenum, GLint);
  GLenum (*glGetError)();
  bool complete() const {
    return wglGetCurrentContext && wglGetProcAddress && glBindTexture && glGetTexLevelParameteriv &&
           glGetTexImage && glGetIntegerv && glPixelStorei && glGetError;
  }
};
GlEntryPoints findGlEntryPoints();

}  // namespace opengl
