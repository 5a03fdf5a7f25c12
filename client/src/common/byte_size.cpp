/*
 * Divides a byte count by 1024 until it fits a unit, stopping at TB.
 */
#include "common/byte_size.h"

QString formatByteSize(qint64 bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  // 10240 bytes become exactly 10, shown as "10 KB".
  const int decimals = unit != 0 && value < 10.0 ? 1 : 0;
  return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(kUnits[unit]));
}
