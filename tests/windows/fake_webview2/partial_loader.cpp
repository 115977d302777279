// A WebView2Loader.dll that lacks GetAvailableCoreWebView2BrowserVersionString:
// the program must call it damaged rather than start half-way.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR, LPCWSTR, void*, void*) {
  return E_NOTIMPL;
}
