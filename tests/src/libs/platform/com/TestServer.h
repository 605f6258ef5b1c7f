#pragma once
// The test class's server side: sessions that record what happens to them, and their factory.
// Runs in a child started by activation, or inside the test process itself.
#include <string>
#include <vector>

#include "TestInterfaces.h"

namespace bw::platform::com::testing {

enum class FactoryMode { Normal, RefuseStopping };

// The factory (a class object that is not reference counted, as a server's module object).
IClassFactory* testFactory(FactoryMode mode = FactoryMode::Normal);

// Every line the sessions and the factory wrote ("session 1 AddConnection", ...), in order.
std::vector<std::string> serverEvents();
int liveSessions();
// A reference to the session made last in this process (null before any).
ComPtr<ITestSession> lastSession();
int createdSessions();
bool refusedOnce();
// The uid the factory saw in callerCredentials() at the last CreateInstance (-1 before).
long lastCreatorUid();
// Blocks until no session lives and at least one was made, or `seconds` pass; true on the first.
bool waitUntilIdle(int seconds);

// Child main: args "normal" | "stop-once <marker>" | "secure"; registers the class, serves until
// idle, revokes and exits 0.
int runTestServer(const std::vector<std::string>& args);

}  // namespace bw::platform::com::testing
