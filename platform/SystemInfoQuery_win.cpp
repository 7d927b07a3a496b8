#include "platform/SystemInfoQuery.h"

#include <QStringList>

#include <windows.h>

#include <oleauto.h>
#include <wbemidl.h>

// WMI through its COM interfaces: the locator (IWbemLocator), the service of the local
// root\cimv2 namespace (IWbemServices), a semisynchronous query whose result can be
// counted, rewound and cloned (IEnumWbemClassObject), and the first object
// (IWbemClassObject). The steps keep the order and the meaning of the scripting
// objects' steps (Count, _NewEnum, IEnumVARIANT, Next) that the callers count their
// failures by.
//
// A WMI provider can hang (a driver that does not answer); every wait for the query's
// objects has a time-out, and a result is counted only up to a bound.

namespace {

constexpr long nextTimeoutMs = 10000;
// The launcher's classes have a handful of objects; this is far above any of them.
constexpr int maxCountedObjects = 4096;

template <typename T>
void release(T *&pointer)
{
    if (pointer) {
        pointer->Release();
        pointer = nullptr;
    }
}

// Owns a BSTR made from a QString.
class Bstr {
public:
    explicit Bstr(const QString &text) : text(SysAllocStringLen(reinterpret_cast<const OLECHAR *>(text.utf16()), UINT(text.size()))) {}
    ~Bstr() { SysFreeString(text); }
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    BSTR get() const { return text; }

private:
    BSTR text;
};

QString fromBstr(BSTR text)
{
    return text ? QString::fromWCharArray(text, int(SysStringLen(text))) : QString();
}

QVariant fromVariant(const VARIANT &value)
{
    switch (V_VT(&value)) {
    case VT_EMPTY:
    case VT_NULL:
        return QVariant();
    case VT_BSTR:
        return fromBstr(V_BSTR(&value));
    case VT_BOOL:
        return V_BOOL(&value) != VARIANT_FALSE;
    case VT_I1:
        return int(V_I1(&value));
    case VT_I2:
        return int(V_I2(&value));
    case VT_I4:
        return int(V_I4(&value));
    case VT_INT:
        return int(V_INT(&value));
    case VT_UI1:
        return uint(V_UI1(&value));
    case VT_UI2:
        return uint(V_UI2(&value));
    case VT_UI4:
        return uint(V_UI4(&value));
    case VT_UINT:
        return uint(V_UINT(&value));
    case VT_I8:
        return qlonglong(V_I8(&value));
    case VT_UI8:
        return qulonglong(V_UI8(&value));
    case VT_R4:
        return double(V_R4(&value));
    case VT_R8:
        return V_R8(&value);
    case VT_ARRAY | VT_BSTR: {
        // A list of texts (a video controller's several drivers): bounds from the array.
        QStringList list;
        SAFEARRAY *array = V_ARRAY(&value);
        LONG low = 0, high = -1;
        if (SafeArrayGetLBound(array, 1, &low) == S_OK && SafeArrayGetUBound(array, 1, &high) == S_OK) {
            for (LONG i = low; i <= high; ++i) {
                BSTR item = nullptr;
                if (SafeArrayGetElement(array, &i, &item) == S_OK) {
                    list.append(fromBstr(item));
                    SysFreeString(item);
                }
            }
        }
        return list;
    }
    default: {
        // Anything else WMI gives (dates come as texts already) as its text form.
        VARIANT text;
        VariantInit(&text);
        QVariant result;
        if (VariantChangeType(&text, const_cast<VARIANT *>(&value), 0, VT_BSTR) == S_OK)
            result = fromBstr(V_BSTR(&text));
        VariantClear(&text);
        return result;
    }
    }
}

class WmiQuery : public SystemInfoQuery {
public:
    WmiQuery(IWbemLocator *locator, bool uninitialize) : locator(locator), uninitializeCom(uninitialize) {}

    ~WmiQuery() override
    {
        releaseSteps();
        release(item);
        if (uninitializeCom)
            CoUninitialize();
    }

    bool connectServer() override
    {
        if (!locator)
            return false;
        const Bstr space(QStringLiteral("root\\cimv2"));
        HRESULT result = locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
        if (failed(result, QStringLiteral("ConnectServer")))
            return false;
        // The calls run with this user's identity; WMI refuses anonymous callers.
        result = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        return !failed(result, QStringLiteral("CoSetProxyBlanket"));
    }

    bool execQuery(const QString &wql) override
    {
        if (!services)
            return false;
        release(results);
        const Bstr language(QStringLiteral("WQL"));
        const Bstr text(wql);
        // Semisynchronous and not forward-only: the result can be counted, rewound and
        // cloned, and no call waits longer than nextTimeoutMs for an object.
        const HRESULT result =
            services->ExecQuery(language.get(), text.get(), WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &results);
        return !failed(result, QStringLiteral("ExecQuery")) && results;
    }

    int count() override
    {
        if (!results || failed(results->Reset(), QStringLiteral("Count")))
            return 0;
        int counted = 0;
        while (counted < maxCountedObjects) {
            IWbemClassObject *object = nullptr;
            ULONG returned = 0;
            const HRESULT result = results->Next(nextTimeoutMs, 1, &object, &returned);
            release(object);
            if (result != WBEM_S_NO_ERROR || returned != 1) {
                if (result != WBEM_S_FALSE)
                    failed(result == WBEM_S_TIMEDOUT ? HRESULT(WBEM_E_TIMED_OUT) : result, QStringLiteral("Count"));
                break;
            }
            ++counted;
        }
        results->Reset();
        return counted;
    }

    bool newEnum() override
    {
        release(enumerator);
        return results && !failed(results->Clone(&enumerator), QStringLiteral("_NewEnum")) && enumerator;
    }

    bool enumInterface() override
    {
        release(iterator);
        if (!enumerator)
            return false;
        const HRESULT result =
            enumerator->QueryInterface(IID_IEnumWbemClassObject, reinterpret_cast<void **>(&iterator));
        return !failed(result, QStringLiteral("QueryInterface")) && iterator;
    }

    bool fetchFirst() override
    {
        release(fetched);
        if (!iterator || failed(iterator->Reset(), QStringLiteral("Reset")))
            return false;
        ULONG returned = 0;
        const HRESULT result = iterator->Next(nextTimeoutMs, 1, &fetched, &returned);
        if (result == WBEM_S_TIMEDOUT)
            failed(WBEM_E_TIMED_OUT, QStringLiteral("Next"));
        else if (result != WBEM_S_FALSE)
            failed(result, QStringLiteral("Next"));
        if (result != WBEM_S_NO_ERROR || returned != 1 || !fetched) {
            release(fetched);
            return false;
        }
        return true;
    }

    bool keepItem() override
    {
        if (!fetched)
            return false;
        release(item);
        item = fetched;
        fetched = nullptr;
        releaseSteps();
        return true;
    }

    QVariant itemProperty(const QString &name) const override
    {
        if (!item)
            return QVariant();
        VARIANT value;
        VariantInit(&value);
        const HRESULT result = item->Get(reinterpret_cast<LPCWSTR>(name.utf16()), 0, &value, nullptr, nullptr);
        QVariant converted;
        if (result == HRESULT(WBEM_E_NOT_FOUND)) {
            // No such property: an invalid value, as the header promises; not a failure.
        } else if (!const_cast<WmiQuery *>(this)->failed(result, QStringLiteral("Get"))) {
            converted = fromVariant(value);
        }
        VariantClear(&value);
        return converted;
    }

private:
    // Reports a failed call through exception(), with the text of the COM error
    // object when the call left one. True when it failed.
    bool failed(HRESULT result, const QString &step)
    {
        if (SUCCEEDED(result))
            return false;
        QString source = QStringLiteral("WMI ") + step;
        QString description;
        QString help;
        IErrorInfo *info = nullptr;
        if (GetErrorInfo(0, &info) == S_OK && info) {
            BSTR text = nullptr;
            if (info->GetSource(&text) == S_OK && text && SysStringLen(text) > 0)
                source = fromBstr(text);
            SysFreeString(text);
            text = nullptr;
            if (info->GetDescription(&text) == S_OK)
                description = fromBstr(text);
            SysFreeString(text);
            text = nullptr;
            if (info->GetHelpFile(&text) == S_OK)
                help = fromBstr(text);
            SysFreeString(text);
            info->Release();
        }
        if (description.isEmpty()) {
            wchar_t *message = nullptr;
            const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                                nullptr, DWORD(result), 0, reinterpret_cast<LPWSTR>(&message), 0,
                                                nullptr);
            description = length ? QString::fromWCharArray(message, int(length)).trimmed()
                                 : QStringLiteral("HRESULT 0x%1").arg(quint32(result), 8, 16, QLatin1Char('0'));
            if (message)
                LocalFree(message);
        }
        emit exception(int(result), source, description, help);
        return true;
    }

    void releaseSteps()
    {
        release(fetched);
        release(iterator);
        release(enumerator);
        release(results);
        release(services);
        release(locator);
    }

    IWbemLocator *locator = nullptr;
    IWbemServices *services = nullptr;
    IEnumWbemClassObject *results = nullptr;
    IEnumWbemClassObject *enumerator = nullptr;
    IEnumWbemClassObject *iterator = nullptr;
    IWbemClassObject *fetched = nullptr;
    IWbemClassObject *item = nullptr;
    const bool uninitializeCom;
};

} // namespace

std::unique_ptr<SystemInfoQuery> SystemInfoQuery::create()
{
    // COM on this thread: the GUI thread has it from Qt already (then this counts one
    // more use); a worker thread gets an apartment of its own. A thread that chose the
    // other model keeps it.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const bool uninitialize = SUCCEEDED(com);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE)
        return nullptr;
    IWbemLocator *locator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void **>(&locator))) ||
        !locator) {
        if (uninitialize)
            CoUninitialize();
        return nullptr;
    }
    return std::make_unique<WmiQuery>(locator, uninitialize);
}
