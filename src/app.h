#pragma once
// The application library's one entry point, called by the desktop runner once
// the QApplication exists. Returns the exit code of the event loop.

#include <QtGlobal>

#if defined(TALVERO_APP_LIBRARY)
#define TALVERO_APP_EXPORT Q_DECL_EXPORT
#else
#define TALVERO_APP_EXPORT Q_DECL_IMPORT
#endif

extern "C" TALVERO_APP_EXPORT int talveroAppMain(int argc, char** argv);

// The command-line export of the local history: needs only a QCoreApplication,
// so it runs where there is no display.
extern "C" TALVERO_APP_EXPORT int talveroExportHistoryMain(int argc, char** argv);
