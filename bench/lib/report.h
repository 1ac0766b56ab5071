#pragma once
// The lines the compiled benches print, in the form of bench/lib/report.mjs:
// the program's figure, the reference of the same run, the ratio and the
// target with "ok" or "over target".

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline const char* verdict(double value, double limit) { return value <= limit ? "ok" : "over target"; }

// "  what: zanfo-pdf 12.0 us, reference 10.0 us, ratio 1.20 (target <= 1.30: ok)"; a
// negative target: the ratio is for the record only.
inline double ratio_row(const char* what, double program, double reference, const char* unit, double target,
                        const char* reference_name = "reference") {
  double ratio = reference > 0 ? program / reference : 0;
  std::printf("  %s: zanfo-pdf %.1f %s, %s %.1f %s, ratio %.2f ", what, program, unit, reference_name, reference,
              unit, ratio);
  if (target < 0)
    std::printf("(no target)\n");
  else
    std::printf("(target <= %.2f: %s)\n", target, verdict(ratio, target));
  return ratio;
}

// "  what: 210.0 us (target <= 300 us: ok)"
inline void limit_row(const char* what, double value, double limit, const char* unit) {
  std::printf("  %s: %.1f %s (target <= %.0f %s: %s)\n", what, value, unit, limit, unit, verdict(value, limit));
}

}  // namespace bench
