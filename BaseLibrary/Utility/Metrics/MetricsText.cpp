/*
 * Builds a metrics text line by line in m_text: Family writes the two header lines of a metric,
 * and the Sample overloads add value lines through AppendSample, which leaves labels to
 * AppendLabels and numbers to FormatValue. Histogram collects observations per bucket, and
 * WriteHistogram turns them into running totals.
 */
#include "BaseLibrary/Utility/Metrics/MetricsText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace
{
// Quotes are escaped only for label values, which stand between quotes; help text runs to the
// line's end.
void AppendEscaped(std::string& out, std::string_view text, bool quotes)
{
    for (const char c : text)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
}
} // namespace

// One count more than there are bounds: the last takes values above them all.
CMetricsText::Histogram::Histogram(std::vector<double> upperBounds)
    : bounds(std::move(upperBounds)), counts(bounds.size() + 1, 0)
{
}

// Bounds are inclusive and must ascend. With bounds 1 and 5, the value 1 counts in bucket 0, 3 in
// bucket 1 and 9 in bucket 2.
void CMetricsText::Histogram::Observe(double value)
{
    std::size_t i = 0;
    while (i < bounds.size() && value > bounds[i])
        ++i;
    ++counts[i];
    sum += value;
    ++count;
}

std::string CMetricsText::FormatValue(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    // Whole numbers (counters) without exponent up to 2^53; others in the shortest form that
    // reads back as the same number.
    if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
    {
        // 1000000 gives "1000000", where the shortest form would be "1e+06".
        std::snprintf(text, sizeof(text), "%.0f", value);
        return text;
    }
    const auto result = std::to_chars(text, text + sizeof(text), value);
    // to_chars writes no terminator, so its end pointer sets the length.
    return std::string(text, result.ptr);
}

void CMetricsText::Family(std::string_view name, std::string_view type, std::string_view help)
{
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    AppendEscaped(m_text, help, false);
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
}

void CMetricsText::AppendLabels(const Label* begin, const Label* end)
{
    // Without labels the braces are left out too.
    if (begin == end)
        return;
    m_text += '{';
    for (const Label* label = begin; label != end; ++label)
    {
        if (label != begin)
            m_text += ',';
        m_text += label->first;
        m_text += "=\"";
        AppendEscaped(m_text, label->second, true);
        m_text += '"';
    }
    m_text += '}';
}

void CMetricsText::AppendSample(std::string_view name, double value, const Label* begin, const Label* end)
{
    m_text += name;
    AppendLabels(begin, end);
    m_text += ' ';
    m_text += FormatValue(value);
    m_text += '\n';
}

void CMetricsText::Sample(std::string_view name, double value, std::initializer_list<Label> labels)
{
    AppendSample(name, value, labels.begin(), labels.end());
}

void CMetricsText::Sample(std::string_view name, double value, const std::vector<Label>& labels)
{
    AppendSample(name, value, labels.data(), labels.data() + labels.size());
}

void CMetricsText::WriteHistogram(std::string_view name, std::string_view help, const Histogram& histogram)
{
    Family(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= histogram.bounds.size() && i < histogram.counts.size(); ++i)
    {
        // Each bucket line includes all lower ones: counts 1, 1, 1 are written as 1, 2, 3.
        cumulative += histogram.counts[i];
        const std::string le = i < histogram.bounds.size() ? FormatValue(histogram.bounds[i]) : "+Inf";
        Sample(bucket, static_cast<double>(cumulative), {{"le", le}});
    }
    Sample(std::string(name) + "_sum", histogram.sum);
    // Equals the "+Inf" bucket as long as Observe alone fills the histogram.
    Sample(std::string(name) + "_count", static_cast<double>(histogram.count));
}
