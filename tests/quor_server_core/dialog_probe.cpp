// Hits a fatal error with the panic hook installed and the process's own dialog (zenity on a
// desktop), as a thread of the core would.
#include "quor/common/logging.h"

int main() {
  quor::common::set_panic_hook();
  quor::common::panic("the frame queue is gone");
}
