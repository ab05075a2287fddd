// The COM class and the ASIO entry of KorvexASIO-simcard.dll: its own, so
// that it is registered beside the shipped driver and never in its place.
// device_layer.h gives the driver's sources this class in the simcard build.
#pragma once

#include "platform/win32.h"

namespace korvex::simcard {

inline constexpr CLSID kSimulatedCardClsid = {0x7C1E5A3D, 0x9B42, 0x4F0E,
                                              {0x8D, 0x61, 0x2A, 0x5C, 0x3B, 0x9E, 0x0F, 0x14}};
inline constexpr const wchar_t* kSimulatedCardKeyName = L"SAVANTIX Lyrenta Simulated Card";
inline constexpr const wchar_t* kSimulatedCardDescription =
    L"SAVANTIX Lyrenta Vazozo ASIO Driver, simulated card (test build)";

}  // namespace korvex::simcard
