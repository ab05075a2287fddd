// The class and the ASIO entry of the test driver of another maker. Its
// name sorts before every entry of ours.
#pragma once

#include "platform/win32.h"

namespace korvex::test {

inline constexpr CLSID kOtherDriverClsid = {0x3F8B2C11, 0x6D4A, 0x4E27, {0x9A, 0x0B, 0x5C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
inline constexpr const char* kOtherDriverKeyName = "AAA Other Maker Test Driver";

}  // namespace korvex::test
