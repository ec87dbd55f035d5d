#pragma once
// The one place the suite includes Boost.Asio. Under C++20 the library's coroutine support
// needs <utility> before it; every engine source includes this header instead of Asio's.
// Only engine sources (.cpp and engine-internal headers) include it; public headers don't.

#include <utility>

#include <boost/asio.hpp>
