#include "sampler_class.hpp"

namespace zorvi {

void check_precond(const Mat_t& precond, const Eigen::Index n_vals)
{
    if (precond.size() != n_vals * n_vals) {
        return;
    }
    if (precond.rows() != n_vals || precond.cols() != n_vals) {
        throw std::invalid_argument("precond has shape (" + std::to_string(precond.rows()) + ", "
                                    + std::to_string(precond.cols()) + "), but a starting point of length "
                                    + std::to_string(n_vals) + " needs an (" + std::to_string(n_vals)
                                    + ", " + std::to_string(n_vals) + ") matrix.");
    }
    if (n_vals == 0) {
        return;
    }
    const char* not_spd = "precond must be a symmetric positive definite matrix.";
    if (!precond.allFinite()) {
        throw std::invalid_argument(not_spd);
    }
    // Symmetric up to rounding, relative to the matrix's largest entry.
    const double scale = precond.cwiseAbs().maxCoeff();
    if ((precond - precond.transpose()).cwiseAbs().maxCoeff() > 1e-10 * scale) {
        throw std::invalid_argument(not_spd);
    }
    const Eigen::LLT<Mat_t> llt(precond);
    if (llt.info() != Eigen::Success) {
        throw std::invalid_argument(not_spd);
    }
    const Mat_t chol = llt.matrixL();
    if (!(chol.diagonal().array() > 0.0).all() || !chol.allFinite()) {
        throw std::invalid_argument(not_spd);
    }
}

py::array hand_over(Mat_t&& draws_out)
{
    auto* owned = new Mat_t(std::move(draws_out));
    py::capsule owner(owned, [](void* p) { delete static_cast<Mat_t*>(p); });
    const auto rows = static_cast<py::ssize_t>(owned->rows());
    const auto cols = static_cast<py::ssize_t>(owned->cols());
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    return py::array_t<double, py::array::f_style>({rows, cols}, {item, item * rows},
                                                   owned->data(), owner);
}

}  // namespace zorvi
