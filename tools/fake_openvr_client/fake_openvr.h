// What the fake client library's interface objects look like, for the test game: besides the
// table a game calls through, each object keeps a copy of the table as built, so a test can see
// which entries the shim replaced.
#pragma once

namespace kestrova::fake_openvr {

struct InterfaceObject {
  void* const* table;
  const void* const* pristine;
  int entries;
};

}  // namespace kestrova::fake_openvr
