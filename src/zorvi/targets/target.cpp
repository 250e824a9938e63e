#include "target.hpp"

#include <string>

#include "../gil/turns.hpp"

namespace zorvi {

namespace {

constexpr const char* log_density_name = "log_density";
constexpr const char* gradient_name = "grad_log_density";

enum class passed { none, python, compiled };

// What a gradient sampler's run makes of each pair of arguments. A None
// callable is reported at its first call, as a Python one would fail there.
struct target_form {
    passed log_density, gradient;
    value_source value;
    gradient_source gradient_from;
    const char* refusal;  // a TypeError instead of a run
};

constexpr const char* compiled_value_alone =
    "grad_log_density is None, but the sampler needs the gradient, and a compiled log_density "
    "returns the log density alone. Pass grad_log_density, or a Python log_density that "
    "returns the pair (log density, gradient).";

constexpr target_form target_forms[] = {
    {passed::python, passed::python, value_source::python, gradient_source::python, nullptr},
    {passed::python, passed::none, value_source::first_of_pair, gradient_source::pair, nullptr},
    {passed::python, passed::compiled, value_source::python, gradient_source::compiled, nullptr},
    {passed::compiled, passed::python, value_source::compiled, gradient_source::python, nullptr},
    {passed::compiled, passed::compiled, value_source::compiled, gradient_source::compiled,
     nullptr},
    {passed::compiled, passed::none, value_source::compiled, gradient_source::none,
     compiled_value_alone},
    {passed::none, passed::python, value_source::python, gradient_source::python, nullptr},
    {passed::none, passed::none, value_source::python, gradient_source::python, nullptr},
    {passed::none, passed::compiled, value_source::python, gradient_source::compiled, nullptr},
};

template <typename Fn>
passed passed_as(const py::object& arg, const compiled_fn<Fn>& compiled)
{
    return arg.is_none() ? passed::none : compiled.fn ? passed::compiled : passed::python;
}

const target_form& form_for(const passed log_density, const passed gradient)
{
    for (const target_form& form : target_forms) {
        if (form.log_density == log_density && form.gradient == gradient) {
            return form;
        }
    }
    throw std::logic_error("no target form for these arguments");
}

gradient_form form_of(PyObject* result)
{
    return is_value_gradient_pair(result) ? gradient_form::value_and_gradient
                                          : gradient_form::gradient;
}

}  // namespace

target target::for_arguments(const log_density_fn& log_density,
                             const gradient_fn& grad_log_density, const bool needs_gradient)
{
    schedule_turns();
    target t;
    t.log_density_ = python_callable(log_density.fn.ptr(), log_density_name);
    t.grad_log_density_ = python_callable(grad_log_density.fn.ptr(), gradient_name);
    t.compiled_log_density_ = read_compiled_log_density(t.log_density_.fn);
    // Read even where no gradient is taken, so that a wrong signature is refused.
    t.compiled_gradient_ = read_compiled_gradient(t.grad_log_density_.fn);
    const passed value_passed = passed_as(log_density.fn, t.compiled_log_density_);
    if (!needs_gradient) {
        t.value_ = value_passed == passed::compiled ? value_source::compiled : value_source::python;
        return t;
    }
    const target_form& form =
        form_for(value_passed, passed_as(grad_log_density.fn, t.compiled_gradient_));
    if (form.refusal) {
        throw py::type_error(form.refusal);
    }
    t.value_ = form.value;
    t.gradient_ = form.gradient_from;
    if (t.gradient_ == gradient_source::pair) {
        // Nothing to compare: one callable gives both.
        t.run_->form = gradient_form::value_and_gradient;
        t.run_->check.skip();
    }
    return t;
}

bool target::calls_no_python() const
{
    return value_ == value_source::compiled
           && (gradient_ == gradient_source::none || gradient_ == gradient_source::compiled);
}

mcmc::fp_t target::evaluate(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out) const
{
    run_->asked_for_gradient = run_->asked_for_gradient || grad_out;
    if (gradient_ == gradient_source::compiled || run_->form == gradient_form::value_and_gradient) {
        return from_pairs(vals, grad_out);
    }
    if (!grad_out) {
        return value_alone(vals);
    }
    return from_plain_gradient(vals, *grad_out);
}

// The one place a log density alone is computed, from its source.
mcmc::fp_t target::value(const mcmc::ColVec_t& vals) const
{
    switch (value_) {
    case value_source::compiled: {
        const mcmc::fp_t v = call_compiled(compiled_log_density_, vals, run_->scratch);
        after_compiled_call();
        return v;
    }
    case value_source::first_of_pair: {
        const py::object pair = call_for_pair(vals);
        return number_to_double(PyTuple_GET_ITEM(pair.ptr(), 0), log_density_name, "a float");
    }
    default:
        return call_log_density(log_density_, vals);
    }
}

// A value alone in a gradient sampler's run, the first one kept for the check.
mcmc::fp_t target::value_alone(const mcmc::ColVec_t& vals) const
{
    const mcmc::fp_t v = value(vals);
    if (!run_->check.done()) {
        run_->check.saw_value(vals, v);
    }
    return v;
}

// Undecided or plain gradients: the gradient, then the log density, nothing
// remembered.
mcmc::fp_t target::from_plain_gradient(const mcmc::ColVec_t& vals, mcmc::ColVec_t& grad_out) const
{
    const py::object result = call_with_position(grad_log_density_, vals);
    const gradient_form returned = form_of(result.ptr());
    hold_to_form(returned);
    if (returned == gradient_form::value_and_gradient) {
        return store_pair(result.ptr(), vals, grad_out);
    }
    convert_gradient(result.ptr(), vals.size(), grad_out);
    return value_alone(vals);
}

mcmc::fp_t target::from_pairs(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out) const
{
    if (run_->remember) {
        if (const std::optional<mcmc::fp_t> known = run_->recent.recall(vals, grad_out)) {
            return *known;
        }
    }
    if (!grad_out) {
        return value_alone(vals);
    }
    if (gradient_ == gradient_source::compiled) {
        return compiled_pair(vals, *grad_out);
    }
    if (gradient_ == gradient_source::pair) {
        return store_pair(call_for_pair(vals).ptr(), vals, *grad_out);
    }
    const py::object result = call_with_position(grad_log_density_, vals);
    hold_to_form(form_of(result.ptr()));
    return store_pair(result.ptr(), vals, *grad_out);
}

mcmc::fp_t target::compiled_pair(const mcmc::ColVec_t& vals, mcmc::ColVec_t& grad_out) const
{
    auto fill = [&](mcmc::ColVec_t& grad) {
        return call_compiled(compiled_gradient_, vals, run_->scratch, grad);
    };
    const mcmc::fp_t value =
        run_->remember ? run_->recent.remember(vals, grad_out, fill) : fill(grad_out);
    after_compiled_call();
    run_->check.saw_combined(vals, value, [this](const mcmc::ColVec_t& at) { return value_alone(at); });
    return value;
}

// log_density's result when it must be the pair: a run without a gradient
// callable has no other way to the gradient.
py::object target::call_for_pair(const mcmc::ColVec_t& vals) const
{
    py::object result = call_with_position(log_density_, vals);
    if (!is_value_gradient_pair(result.ptr())) {
        const std::string type_name = py::str(reinterpret_cast<PyObject*>(Py_TYPE(result.ptr())));
        throw py::type_error("grad_log_density is None, but the sampler needs the gradient, and "
                             "log_density returned " + type_name
                             + ", not a (log density, gradient) pair. Pass grad_log_density, or "
                               "let log_density return the pair (log density, gradient).");
    }
    return result;
}

// The pair converted and remembered (nothing is, if a conversion fails).
mcmc::fp_t target::store_pair(PyObject* pair, const mcmc::ColVec_t& vals,
                              mcmc::ColVec_t& grad_out) const
{
    auto fill = [&](mcmc::ColVec_t& grad) {
        const mcmc::fp_t value =
            number_to_double(PyTuple_GET_ITEM(pair, 0), gradient_name, "a float");
        convert_gradient(PyTuple_GET_ITEM(pair, 1), vals.size(), grad);
        return value;
    };
    const mcmc::fp_t value =
        run_->remember ? run_->recent.remember(vals, grad_out, fill) : fill(grad_out);
    run_->check.saw_combined(vals, value, [this](const mcmc::ColVec_t& at) { return value_alone(at); });
    return value;
}

// The first gradient call of a run decides its form; a later change is
// refused rather than guessed at.
void target::hold_to_form(const gradient_form returned) const
{
    gradient_form& form = run_->form;
    if (form == gradient_form::undecided) {
        form = returned;
        return;
    }
    if (form == returned) {
        return;
    }
    const char* pair = "a (log density, gradient) pair";
    const char* gradient = "a gradient";
    const bool now_pair = returned == gradient_form::value_and_gradient;
    throw py::value_error(std::string("grad_log_density returned ") + (now_pair ? pair : gradient)
                          + ", but earlier in this run it returned " + (now_pair ? gradient : pair)
                          + "; a run takes one form throughout.");
}

// Pending signals when the run has released the lock, else (the lock held,
// for this call or a Python one beside it) other threads' turns.
void target::after_compiled_call() const
{
    if (released_ && !lock_per_call_) {
        released_->tick();
    } else {
        give_turn_if_due();
    }
}

}  // namespace zorvi
