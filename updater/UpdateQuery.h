#pragma once

#include <QString>

// The query every update server request carries: "?rnd=" and the current time in
// milliseconds (so no cache between us and the server answers for it), then "&hash="
// and the last four characters of the machine serial number when there is one. The
// serial's tail is taken on first use and kept for the rest of the run.
QString updateRequestQuery();
