#pragma once
// Work too long for the user-interface thread (parsing a large reply,
// building thousands of rows) runs on a thread of its own while the caller
// keeps dispatching its events, as a request's wait does: windows paint,
// timers fire and clicks are handled meanwhile.

#include <functional>

// Returns once job has ended. job must not touch widgets; anything the
// handlers run meanwhile may change is for the caller to check afterwards.
void RunOffThread(const std::function<void()>& job);
