// The service-client libraries linked into the application, registered with
// the core before main() runs, from one explicit table (ServiceLibraries.cc).
// A library that registered itself from its own file could be dropped by the
// static linker when nothing else refers to that file; the table refers to
// each library, and main() refers to the table.
#pragma once

namespace tessera {

// True once the table has been registered (always, by the time main() runs).
bool serviceLibrariesRegistered();

}  // namespace tessera
