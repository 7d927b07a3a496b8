#include "platform/HiddenWindow_win.h"

HiddenWindow::HiddenWindow(const QString &className, Handler messageHandler)
    : classNameText(className.toStdWString()), handler(std::move(messageHandler))
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &HiddenWindow::procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = classNameText.c_str();
    // A second window of the same class in this process finds the class registered.
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return;
    // WS_POPUP without WS_VISIBLE: a top-level window that is never shown and takes no
    // place on the task bar. lpParam carries this object to WM_NCCREATE.
    window = CreateWindowExW(WS_EX_TOOLWINDOW, classNameText.c_str(), classNameText.c_str(), WS_POPUP, 0, 0, 0, 0,
                             nullptr, nullptr, instance, this);
}

HiddenWindow::~HiddenWindow()
{
    if (window) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
}

LRESULT CALLBACK HiddenWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto *self = reinterpret_cast<HiddenWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    LRESULT result = 0;
    if (self && self->handler && self->handler(message, wParam, lParam, &result))
        return result;
    return DefWindowProcW(window, message, wParam, lParam);
}
