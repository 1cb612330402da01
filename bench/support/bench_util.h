// What every benchmark measures with: the clock, the time since a reading of it, and the median of the
// turns.
#pragma once

#include <algorithm>
#include <chrono>
#include <ratio>
#include <vector>

namespace vb {

using clk = std::chrono::steady_clock;

// The time since t0, in seconds or in the unit given (std::milli, std::micro, std::nano).
template <class Unit = std::ratio<1>>
double since(clk::time_point t0)
{
    return std::chrono::duration<double, Unit>(clk::now() - t0).count();
}

// The middle one of the turns' figures (the upper middle of an even number), 0 when there are none.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace vb
