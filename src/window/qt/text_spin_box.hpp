// A spin field that keeps typed text as typed (a key rule decides each edit); only the arrows stop
// at the bounds. UI thread.
#pragma once

#include <QAbstractSpinBox>
#include <QColor>
#include <QLineEdit>
#include <QPainter>
#include <QPolygon>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "foundation/values.hpp"

namespace varnix {

// The text is the only state: there is no stored number, and stepBy and stepEnabled parse the text
// afresh each time. A typed value can therefore lie outside the bounds, and readers must allow for
// that.
class TextSpinBox : public QAbstractSpinBox {
public:
    // `low` must not exceed `high`, as std::clamp in stepBy requires.
    TextSpinBox(QWidget* parent, double low, double high, double step) : QAbstractSpinBox(parent), low_(low), high_(high), step_(step) {
        setAlignment(Qt::AlignCenter);
        setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    }
    // Receives the whole text as it would stand after the edit, not the single key. When unset,
    // each edit is accepted.
    std::function<bool(const std::string&)> key_rule;
    double low() const { return low_; }
    double high() const { return high_; }

    // Judges by the rule alone and never by the bounds, so 250 can be typed into a field that ends
    // at 100.
    QValidator::State validate(QString& input, int&) const override {
        if (!key_rule) return QValidator::Acceptable;
        return key_rule(input.toStdString()) ? QValidator::Acceptable : QValidator::Invalid;
    }
    void stepBy(int steps) override {
        const auto number = parse_float_text(text().toStdString());
        // Text that is not a number counts as the low bound: with low 1 and step 0.5, one step up
        // from an empty field gives 1.5.
        const double current = number.value_or(low_);
        // Clamped after the step, so from a typed 250 with high 100 and step 1, even a step down
        // lands on 100.
        const double next = std::clamp(current + steps * step_, low_, high_);
        // Whole results are shown without a fraction, 3 and not 3.0; others go through float_text.
        const std::string shown = next == std::floor(next) ? std::to_string(static_cast<long long>(next)) : float_text(next);
        lineEdit()->setText(QString::fromStdString(shown));
        // Reports an arrow step as a finished edit, so listeners need only this one signal.
        emit editingFinished();
    }

    // The arrows' colours: a style sheet that styles the arrow buttons leaves them undrawn.
    QColor arrow_colour{0xB9, 0xC8, 0xDA};
    QColor idle_arrow_colour{0x9F, 0xB0, 0xC8};

protected:
    void paintEvent(QPaintEvent* event) override {
        // The base class paints first, so the triangles lie on top of the styled buttons.
        QAbstractSpinBox::paintEvent(event);
        QStyleOptionSpinBox option;
        initStyleOption(&option);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const StepEnabled enabled = isEnabled() ? stepEnabled() : StepEnabled(StepNone);
        for (const auto& [control, up] : {std::pair{QStyle::SC_SpinBoxUp, true}, std::pair{QStyle::SC_SpinBoxDown, false}}) {
            const QRect box = style()->subControlRect(QStyle::CC_SpinBox, &option, control, this);
            // Skips a button too small for a visible triangle; at the least width of 6, `half` is
            // still (6 - 4) / 2 = 1.
            if (box.width() < 6 || box.height() < 4) continue;
            // A 16 by 10 button gives min(4, 6) = 4 for `half` and min(4, 8) = 4 for `rise`.
            const int half = std::min(4, (box.width() - 4) / 2);
            const int rise = std::min(4, box.height() - 2);
            const QPoint centre = box.center();
            const int top = centre.y() - rise / 2;
            const int bottom = top + rise;
            QPolygon triangle;
            if (up) {
                triangle << QPoint(centre.x() - half, bottom) << QPoint(centre.x() + half + 1, bottom) << QPoint(centre.x(), top);
            } else {
                triangle << QPoint(centre.x() - half, top) << QPoint(centre.x() + half + 1, top) << QPoint(centre.x(), bottom);
            }
            painter.setBrush(enabled.testFlag(up ? StepUpEnabled : StepDownEnabled) ? arrow_colour : idle_arrow_colour);
            painter.drawPolygon(triangle);
        }
    }
    StepEnabled stepEnabled() const override {
        const auto number = parse_float_text(text().toStdString());
        // Both arrows stay live on unreadable text, since stepBy can still start from the low
        // bound.
        if (!number) return StepUpEnabled | StepDownEnabled;
        StepEnabled flags = StepNone;
        // A typed value beyond a bound can only step back: 120 in a field from 1 to 100 enables
        // Down alone.
        if (*number < high_) flags |= StepUpEnabled;
        if (*number > low_) flags |= StepDownEnabled;
        return flags;
    }

private:
    double low_, high_, step_;
};

}  // namespace varnix
