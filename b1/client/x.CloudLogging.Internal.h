// Helpers of the x.CloudLogging unit that its sources share (and its tests check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "x.LogProtocol.h"

namespace rtl {
class TObject;
}

namespace xcl {

// Largest operator command accepted after inflating; a larger one gets no reply.
constexpr std::size_t kMaxOperatorCommand = 4u << 20;

// Local date-time now: days since 1899-12-30, the time of day as the fraction.
double NowDateTime();

// zlib format (RFC 1950) at the default level.
TxByteArray ZCompress(const std::string& text);
// Inflates a zlib stream; throws on a stream that does not decode or whose output
// exceeds `limit` bytes.
std::string ZDecompress(const TxByteArray& data, std::size_t limit);

// Resident size of the process in bytes (0 when it cannot be read).
std::int64_t ResidentBytes();

// General float text with `precision` significant digits ("0.1", "1E20", "1.5E-5").
std::string FloatGeneral(double v, int precision);
// Fixed-point text with `decimals` decimals and `precision` significant digits.
std::string FloatFixed(double v, int decimals, int precision);

// Text of the enter/exit records: the method name, "Class.Method" or
// "Class(Name).Method" for a component.
std::string MethodText(const rtl::TObject* instance, const std::string& method);

}  // namespace xcl
