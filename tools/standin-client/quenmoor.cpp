// A stand-in for the game client, for tests and the local deployment: a Windows
// console program that the launcher starts through Wine like the real client.
//
// Beside itself (the install folder) it appends one record per run to
// "standin-record.txt": its working folder, each argument and a few environment
// variables, one "key=value" line each, after a "[run]" line. Flag files beside it
// steer the run:
//   standin-select.flag     write the Character Select request into UserOptions.ini
//                           before exiting (the flag is consumed, so a restart plays on)
//   standin-wait.flag       keep running until standin-exit.flag appears (then consumed)
//   standin-exit-code.txt   the exit code to end with (decimal; default 0)
//   standin-window.flag     show a small window for a person to end the run with "Exit"
//                           or "Return to Character Select" (the local deployment
//                           publishes it with the game); the flag stays
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

const wchar_t* const kRecordedVariables[] = {
    L"WINEPREFIX", L"WINEDEBUG", L"WINEDLLOVERRIDES", L"WINE_D3D_CONFIG",      L"APPDIR", L"APPIMAGE",
    L"ARGV0",      L"OWD",       L"LD_LIBRARY_PATH",  L"TAMSEL_STANDIN_PROBE",
};

std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

std::wstring own_folder() {
    wchar_t path[32768];
    DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    std::wstring full(path, n);
    return full.substr(0, full.find_last_of(L"\\/") + 1);
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void append(const std::wstring& path, const std::string& data) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(file);
}

std::string read_small(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    char buffer[4096];
    DWORD got = 0;
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    return std::string(buffer, got);
}

// The request the real client leaves when the player picks Character Select.
void request_character_select(const std::wstring& folder) {
    const std::wstring options = folder + L"UserOptions.ini";
    std::string existing = read_small(options);
    std::string request;
    if (!existing.empty() && existing.back() != '\n')
        request += "\r\n";
    request += "[TamselLauncher]\r\nReturnToCharacterSelect=1\r\n";
    append(options, request);
}

// The window a person ends the run with; its buttons sit at fixed places so that a
// test can press them too.
constexpr int kExitButton = 1;
constexpr int kSelectButton = 2;
bool g_select_chosen = false;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wparam) == kExitButton || LOWORD(wparam) == kSelectButton) {
            g_select_chosen = LOWORD(wparam) == kSelectButton;
            DestroyWindow(window);
            return 0;
        }
        break;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Shows the window until a button or the close box ends it; true for Character Select.
bool run_window() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW kind{};
    kind.lpfnWndProc = window_procedure;
    kind.hInstance = instance;
    kind.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    kind.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    kind.lpszClassName = L"QuenmoorStandIn";
    RegisterClassW(&kind);
    RECT area{0, 0, 400, 110};
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    AdjustWindowRect(&area, style, FALSE);
    HWND window = CreateWindowW(kind.lpszClassName, L"Quenmoor: Tamsel (stand-in client)", style,
                                CW_USEDEFAULT, CW_USEDEFAULT, area.right - area.left, area.bottom - area.top,
                                nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return false;
    CreateWindowW(L"STATIC", L"The stand-in game client is running.", WS_CHILD | WS_VISIBLE, 20, 16, 360, 20,
                  window, nullptr, instance, nullptr);
    CreateWindowW(L"BUTTON", L"Exit", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 20, 56, 120, 34, window,
                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(kExitButton)), instance, nullptr);
    CreateWindowW(L"BUTTON", L"Return to Character Select", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 160, 56,
                  220, 34, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kSelectButton)), instance,
                  nullptr);
    ShowWindow(window, SW_SHOWNORMAL);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return g_select_chosen;
}

} // namespace

int wmain() {
    const std::wstring folder = own_folder();

    std::string record = "[run]\n";
    wchar_t cwd[32768];
    DWORD n = GetCurrentDirectoryW(32768, cwd);
    record += "cwd=" + utf8(std::wstring(cwd, n)) + "\n";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i)
        record += "arg=" + utf8(argv[i]) + "\n";
    for (const wchar_t* name : kRecordedVariables) {
        wchar_t value[32768];
        DWORD len = GetEnvironmentVariableW(name, value, 32768);
        if (len > 0 && len < 32768)
            record += "env." + utf8(name) + "=" + utf8(std::wstring(value, len)) + "\n";
    }
    record += "end\n";
    append(folder + L"standin-record.txt", record);

    if (exists(folder + L"standin-wait.flag")) {
        const std::wstring exit_flag = folder + L"standin-exit.flag";
        while (!exists(exit_flag))
            Sleep(50);
        DeleteFileW(exit_flag.c_str());
    }
    if (exists(folder + L"standin-window.flag") && run_window())
        request_character_select(folder);
    const std::wstring select_flag = folder + L"standin-select.flag";
    if (exists(select_flag)) {
        DeleteFileW(select_flag.c_str());
        request_character_select(folder);
    }
    std::string code = read_small(folder + L"standin-exit-code.txt");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
