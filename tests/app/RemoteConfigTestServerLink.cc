// The remote-configuration test server, built into this test program too
// (the settings and launch tests talk to it).
#include "../remoteconfig/RemoteConfigTestServer.cc"
