// What a host's driver-info page shows of a driver object.
#pragma once

#include "asio/driver/asio.h"

#include <cstdio>
#include <string>

namespace korvex::host {

// Calls init and the queries a host makes before it creates buffers, and
// prints the answers. Returns init's answer; `message`, when given, gets
// the driver's error message after init.
ASIOBool PrintDriverInfo(IASIO* driver, FILE* out, std::string* message = nullptr);

const char* SampleTypeName(ASIOSampleType type);
const char* AsioErrorName(ASIOError error);

}  // namespace korvex::host
