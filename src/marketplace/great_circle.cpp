// Compiled with -ffp-contract=off: a fused multiply-add would round the
// products below once instead of twice and move distances that sit exactly on
// a search radius to the other side of it.
#include <algorithm>
#include <cmath>

#include "marketplace/directory.hpp"

namespace qel::marketplace {

double great_circle_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double radians_per_degree = 0.017453292519943295;
    constexpr double earth_diameter_km = 12742.0176;  // twice the mean radius of 6371.0088 km
    const double a = std::sin((lat2 - lat1) * radians_per_degree * 0.5);
    const double b = std::sin((lon2 - lon1) * radians_per_degree * 0.5);
    double h = b * b * (std::cos(lat2 * radians_per_degree) * std::cos(lat1 * radians_per_degree)) + a * a;
    // Rounding can push h a hair outside [0, 1]; a NaN stays NaN and matches nothing.
    if (h < 0.0) h = 0.0;
    if (h > 1.0) h = 1.0;
    return std::asin(std::sqrt(h)) * earth_diameter_km;
}

}  // namespace qel::marketplace
