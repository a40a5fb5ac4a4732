/*
 * Runs the GL calls on the CPU. Textures live in one process-wide map keyed by name and guarded by
 * a mutex, while bindings, pack state and the pending error belong to the context current on the
 * calling thread. Calls that touch context state return quietly when the thread has no current
 * context, and glGetError then reports no error. A name must come from glGenTextures before
 * glTexImage2D can store pixels under it. glGetTexImage reads rows back using the alignment and
 * row length set through glPixelStorei.
 */
#include "platform/opengl/opengl.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace opengl {
namespace {

// Holds width*height*4 bytes, rows packed with no padding.
struct Texture {
  GLsizei width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// packAlignment starts at 4, GL's default; packRowLength 0 means a row is as long as the texture's
// width.
struct Context {
  GLuint boundTexture = 0;
  GLuint boundPackBuffer = 0;
  GLint packAlignment = 4;
  GLint packRowLength = 0;
  GLenum error = GL_NO_ERROR;
};

// Textures are shared by every context, as with a share group.
std::mutex textureLock;
std::map<GLuint, Texture> textures;  // guarded by textureLock
// Names start at 1, so the default binding 0 never finds an entry, and uploads or reads on it
// fail.
GLuint nextName = 1;                 // guarded by textureLock

// Each thread has its own current context, and wglMakeCurrent changes only the calling thread's.
thread_local Context* current = nullptr;

// Keeps only the first error since the last glGetError; without a current context the error is
// dropped.
void fail(GLenum error) {
  if (current && current->error == GL_NO_ERROR) current->error = error;
}

}  // namespace

HGLRC wglCreateContext() {
  current = new Context;  // contexts live for the process, as the test game's do
  return current;
}

bool wglMakeCurrent(HGLRC context) {
  current = static_cast<Context*>(context);
  return true;
}

HGLRC wglGetCurrentContext() {
  return current;
}

void* wglGetProcAddress(const char* name) {
  // glBindBuffer is the only name resolved here; any other name, or null, yields null.
  if (name && std::strcmp(name, "glBindBuffer") == 0) return reinterpret_cast<void*>(&glBindBuffer);
  return nullptr;
}

void glGenTextures(GLsizei count, GLuint* names) {
  std::lock_guard lock(textureLock);
  for (GLsizei i = 0; i < count; ++i) {
    names[i] = nextName++;
    // operator[] inserts an empty 0x0 texture, so the name exists for later binds and uploads.
    textures[names[i]];
  }
}

void glBindTexture(GLenum target, GLuint name) {
  if (!current) return;
  if (target != GL_TEXTURE_2D) return fail(GL_INVALID_ENUM);
  current->boundTexture = name;
}

void glTexImage2D(GLenum target, GLint level, GLint, GLsizei width, GLsizei height, GLint,
                  GLenum format, GLenum type, const void* pixels) {
  if (!current) return;
  if (target != GL_TEXTURE_2D || format != GL_RGBA || type != GL_UNSIGNED_BYTE) {
    return fail(GL_INVALID_ENUM);
  }
  if (level != 0 || width < 0 || height < 0) return fail(GL_INVALID_VALUE);
  std::lock_guard lock(textureLock);
  auto it = textures.find(current->boundTexture);
  if (it == textures.end()) return fail(GL_INVALID_OPERATION);
  Texture& t = it->second;
  t.width = width;
  t.height = height;
  // Resizes to zeroed width*height*4 bytes, e.g. 2x3 gives 24; a null pixels pointer leaves the
  // texture all zero.
  t.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  if (pixels) std::memcpy(t.pixels.data(), pixels, t.pixels.size());
}

void glGetTexLevelParameteriv(GLenum target, GLint level, GLenum name, GLint* value) {
  if (!current || !value) return;
  if (target != GL_TEXTURE_2D) return fail(GL_INVALID_ENUM);
  std::lock_guard lock(textureLock);
  auto it = textures.find(current->boundTexture);
  // A missing texture or a level other than 0 answers 0 rather than recording an error.
  const bool present = it != textures.end() && level == 0;
  if (name == GL_TEXTURE_WIDTH) {
    *value = present ? it->second.width : 0;
  } else if (name == GL_TEXTURE_HEIGHT) {
    *value = present ? it->second.height : 0;
  } else {
    fail(GL_INVALID_ENUM);
  }
}

void glGetTexImage(GLenum target, GLint level, GLenum format, GLenum type, void* pixels) {
  if (!current) return;
  if (target != GL_TEXTURE_2D || format != GL_RGBA || type != GL_UNSIGNED_BYTE) {
    return fail(GL_INVALID_ENUM);
  }
  // With a pack buffer bound the pointer would be an offset into it, which is not modelled.
  if (current->boundPackBuffer != 0) return fail(GL_INVALID_OPERATION);
  std::lock_guard lock(textureLock);
  auto it = textures.find(current->boundTexture);
  if (it == textures.end() || level != 0) return fail(GL_INVALID_OPERATION);
  const Texture& t = it->second;
  const std::size_t rowBytes = static_cast<std::size_t>(t.width) * 4;
  // Destination pitch is the row length, or the width when it is 0, times 4, rounded up to the
  // alignment: width 3 with alignment 8 gives 12, rounded to 16.
  const std::size_t length = current->packRowLength > 0 ? current->packRowLength : t.width;
  std::size_t pitch = length * 4;
  const std::size_t align = static_cast<std::size_t>(current->packAlignment);
  pitch = (pitch + align - 1) / align * align;
  for (GLsizei y = 0; y < t.height; ++y) {
    // Only rowBytes are written per row, so padding bytes in the caller's buffer keep their old
    // contents.
    std::memcpy(static_cast<std::uint8_t*>(pixels) + y * pitch, t.pixels.data() + y * rowBytes,
                rowBytes);
  }
}

void glGetIntegerv(GLenum name, GLint* value) {
  if (!current || !value) return;
  switch (name) {
    case GL_TEXTURE_BINDING_2D:
      *value = static_cast<GLint>(current->boundTexture);
      break;
    case GL_PIXEL_PACK_BUFFER_BINDING:
      *value = static_cast<GLint>(current->boundPackBuffer);
      break;
    case GL_PACK_ALIGNMENT:
      *value = current->packAlignment;
      break;
    case GL_PACK_ROW_LENGTH:
      *value = current->packRowLength;
      break;
    default:
      // Unknown names store nothing through value and record GL_INVALID_ENUM.
      fail(GL_INVALID_ENUM);
  }
}

void glPixelStorei(GLenum name, GLint value) {
  if (!current) return;
  // Alignment accepts only 1, 2, 4 or 8; any other name, or a negative row length, records
  // GL_INVALID_VALUE.
  if (name == GL_PACK_ALIGNMENT && (value == 1 || value == 2 || value == 4 || value == 8)) {
    current->packAlignment = value;
  } else if (name == GL_PACK_ROW_LENGTH && value >= 0) {
    current->packRowLength = value;
  } else {
    fail(GL_INVALID_VALUE);
  }
}

void glBindBuffer(GLenum target, GLuint buffer) {
  if (!current) return;
  // Only the pack target is modelled; a non-zero binding makes glGetTexImage fail with
  // GL_INVALID_OPERATION.
  if (target != GL_PIXEL_PACK_BUFFER) return fail(GL_INVALID_ENUM);
  current->boundPackBuffer = buffer;
}

GLenum glGetError() {
  // Returns the stored error and clears it, so the next call reports GL_NO_ERROR until a new
  // failure.
  if (!current) return GL_NO_ERROR;
  const GLenum error = current->error;
  current->error = GL_NO_ERROR;
  return error;
}

}  // namespace opengl
