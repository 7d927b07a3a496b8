// The authentication endpoint's answer, read as the login window reads it.
#include "FuzzScratch.h"
#include "login/LoginAnswer.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LoginAnswer::Failure failure;
    const QJsonObject answer = LoginAnswer::read(FuzzScratch::bytes(data, size), &failure);
    LoginAnswer::resultCode(answer, 999);
    // Looking up a key that the answer lacks gives an undefined value, so LoginAnswer::text()
    // meets absent fields and fields of any JSON type here, not only strings.
    for (const char *field : {"gsid", "pid", "sessid", "errstr", "captcha_key", "captcha_img", "bind_type"})
        LoginAnswer::text(answer.value(QLatin1String(field)));
    return 0;
}
