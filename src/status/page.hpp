// The status page: one self-contained HTML document (inline style and script,
// nothing fetched from elsewhere) that polls /status.json once a second and
// paints its charts on <canvas>. What a chart last drew stays readable in its
// canvas's data-series attribute (JSON), and window.vantrelStatus keeps the
// series, the table rows and the number of updates, for tests and curious users.
#pragma once

#include <string_view>

namespace vantrel::status {

std::string_view StatusPage();

}  // namespace vantrel::status
