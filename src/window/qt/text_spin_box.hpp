// A spin field that keeps typed text as typed (a key rule decides each edit); only the arrows stop
// at the bounds. UI thread.
#pragma once

#include <QAbstractSpinBox>
#include <QLineEdit>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "foundation/values.hpp"

namespace varnix {

class TextSpinBox : public QAbstractSpinBox {
public:
    TextSpinBox(QWidget* parent, double low, double high, double step) : QAbstractSpinBox(parent), low_(low), high_(high), step_(step) {
        setAlignment(Qt::AlignCenter);
        setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    }
    std::function<bool(const std::string&)> key_rule;
    double low() const { return low_; }
    double high() const { return high_; }

    QValidator::State validate(QString& input, int&) const override {
        if (!key_rule) return QValidator::Acceptable;
        return key_rule(input.toStdString()) ? QValidator::Acceptable : QValidator::Invalid;
    }
    void stepBy(int steps) override {
        const auto number = parse_float_text(text().toStdString());
        const double current = number.value_or(low_);
        const double next = std::clamp(current + steps * step_, low_, high_);
        const std::string shown = next == std::floor(next) ? std::to_string(static_cast<long long>(next)) : float_text(next);
        lineEdit()->setText(QString::fromStdString(shown));
        emit editingFinished();
    }

protected:
    StepEnabled stepEnabled() const override {
        const auto number = parse_float_text(text().toStdString());
        if (!number) return StepUpEnabled | StepDownEnabled;
        StepEnabled flags = StepNone;
        if (*number < high_) flags |= StepUpEnabled;
        if (*number > low_) flags |= StepDownEnabled;
        return flags;
    }

private:
    double low_, high_, step_;
};

}  // namespace varnix
