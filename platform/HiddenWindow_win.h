#pragma once

// A hidden top-level window of the calling thread, for what Windows tells top-level
// windows only: broadcast messages (HWND_BROADCAST skips message-only windows, and Qt's
// own dispatcher window is one) and the end of the session. It exists whether or not the
// program shows any window at the moment. Windows only.

#include <windows.h>

#include <QString>

#include <functional>
#include <string>

class HiddenWindow {
public:
    // Called on the window's thread for every message the window procedure gets. True
    // when the message was handled; `result` is then what the procedure returns.
    using Handler = std::function<bool(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result)>;

    // `className` names the window class, so that tools (and tests) can find the window.
    HiddenWindow(const QString &className, Handler handler);
    ~HiddenWindow();
    HiddenWindow(const HiddenWindow &) = delete;
    HiddenWindow &operator=(const HiddenWindow &) = delete;

    // Null when the window could not be made.
    HWND handle() const { return window; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    std::wstring classNameText;
    Handler handler;
    HWND window = nullptr;
};
