#pragma once
// Writes metrics in the plain-text exposition format that monitoring scrapers read: per family
// a "# HELP" and a "# TYPE" line, then one line per sample, "name{label="value",...} number".
// Label values and help texts are escaped, so text from the outside (group names of the
// server-group file) cannot break a line. One writer makes one scrape's text; one thread.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CMetricsText
{
public:
    using Label = std::pair<std::string_view, std::string_view>;

    // Buckets of a histogram by upper bound; counts are per bucket (not cumulative), plus the
    // observations above the last bound, their sum and their number.
    struct Histogram
    {
        std::vector<double> bounds;         // ascending
        std::vector<std::uint64_t> counts;  // bounds.size() + 1 entries, the last one for +Inf
        double sum = 0;
        std::uint64_t count = 0;

        explicit Histogram(std::vector<double> upperBounds = {});
        void Observe(double value);
    };

    // Starts a family; type is "counter", "gauge" or "histogram".
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, double value, std::initializer_list<Label> labels = {});
    void Sample(std::string_view name, double value, const std::vector<Label>& labels);
    // A whole histogram family: name_bucket{le=...} (cumulative), name_sum and name_count.
    void WriteHistogram(std::string_view name, std::string_view help, const Histogram& histogram);

    const std::string& Text() const { return m_text; }

    // "1", "0.5", "+Inf", "NaN": the number as the format wants it.
    static std::string FormatValue(double value);

private:
    void AppendLabels(const Label* begin, const Label* end);
    void AppendSample(std::string_view name, double value, const Label* begin, const Label* end);

    std::string m_text;
};
