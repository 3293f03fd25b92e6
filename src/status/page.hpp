// The status page: one self-contained HTML document (inline style and script,
// nothing fetched from elsewhere) that polls /status.json once a second and
// paints its charts on <canvas>. For tests, the page keeps what it last drew
// in window.vantrelStatus (the chart series, the table rows, the update count).
#pragma once

#include <string_view>

namespace vantrel::status {

std::string_view StatusPage();

}  // namespace vantrel::status
