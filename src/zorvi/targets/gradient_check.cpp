#include "gradient_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zorvi {

namespace {

std::string number(const double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", v);
    return text;
}

// d/dx_i of the log density by central differences, with the step of
// Nocedal and Wright (2006, section 8.1): the cube root of the machine
// epsilon, relative to the coordinate; the step actually taken is the
// difference of the two points as represented.
mcmc::ColVec_t central_differences(const target& kernel, const mcmc::ColVec_t& at)
{
    const double rel_step = std::cbrt(std::numeric_limits<double>::epsilon());
    mcmc::ColVec_t out(at.size());
    mcmc::ColVec_t point = at;
    for (Eigen::Index i = 0; i < at.size(); ++i) {
        const double h = rel_step * std::max(1.0, std::fabs(at[i]));
        point[i] = at[i] + h;
        const double upper_x = point[i];
        const double upper = kernel(point, nullptr, nullptr);
        point[i] = at[i] - h;
        const double lower_x = point[i];
        const double lower = kernel(point, nullptr, nullptr);
        point[i] = at[i];
        out[i] = (upper - lower) / (upper_x - lower_x);
    }
    return out;
}

// |g - d| / max(|g|, |d|): 0 when they agree, 2 when one is the other
// negated, and not above 2.
double relative_difference(const mcmc::ColVec_t& g, const mcmc::ColVec_t& d)
{
    const double scale = std::max(g.norm(), d.norm());
    return scale > 0.0 ? (g - d).norm() / scale : 0.0;
}

std::string compare(const target& kernel, const char* callable,
                    const mcmc::ColVec_t& at)
{
    mcmc::ColVec_t grad(at.size());
    kernel(at, &grad, nullptr);
    const std::string given = std::string(" The gradient ") + callable + " returned at the last draw";
    if (!grad.allFinite()) {
        return given + " is not finite.";
    }
    const mcmc::ColVec_t differences = central_differences(kernel, at);
    if (!differences.allFinite()) {
        return given + " could not be compared with finite differences of log_density, which "
                       "is not finite around it.";
    }
    const double error = relative_difference(grad, differences);
    const std::string measure = " (relative error " + number(error)
                                + ", |g - d| / max(|g|, |d|) for the gradient g and central "
                                  "finite differences d of log_density)";
    if (error <= 1e-4) {
        return given + " agrees with finite differences" + measure
               + ", so the gradient is not the cause.";
    }
    std::string out = given + " differs from finite differences" + measure + ".";
    if (relative_difference(grad, -differences) <= 0.1) {
        out += " The sign looks flipped: the gradient of the log density, not of its "
               "negative, is wanted.";
    }
    return out;
}

std::string not_compared(const std::string& why)
{
    return " The gradient could not be compared with finite differences at the last draw ("
           + why + ").";
}

}  // namespace

gradient_probe probe_gradient_of(const target& kernel)
{
    gradient_probe probe;
    probe.callable = kernel.gradient_callable();
    probe.verdict = [&kernel](const mcmc::ColVec_t& at) -> std::string {
        // A run that never asked for a gradient (HMC without leapfrog
        // steps) was not led astray by one.
        if (!kernel.asked_for_gradient()) {
            return {};
        }
        // After the run the lock is held: compiled calls must not wait for it.
        target held = kernel;
        held.release_with(nullptr);
        try {
            return compare(held, held.gradient_callable(), at);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                throw;
            }
            return not_compared(std::string(py::str(e.type().attr("__name__"))) + ": "
                                + std::string(py::str(e.value())));
        } catch (const std::exception& e) {
            return not_compared(e.what());
        }
    };
    return probe;
}

}  // namespace zorvi
