#pragma once

// What the sign-in shows the user and writes to the log, and what it says to the
// authentication endpoint. The service and its players know these texts: change them
// here only.
namespace LoginTexts {

// Messages of the error panel.
inline constexpr char noLogin[] = "Не введён логин";
inline constexpr char noPassword[] = "Не введён пароль";
inline constexpr char wrongCredentials[] = "Неправильное имя пользователя\nили пароль";
inline constexpr char noBindingPassword[] = "Не введён одноразовый пароль";
inline constexpr char noComputerName[] = "Не введено имя компьютера";
inline constexpr char userBlocked[] = "Пользователь заблокирован";
inline constexpr char tooManyAttempts[] = "Превышено число попыток авторизации. Аккаунт временно заблокирован.";
inline constexpr char unblockPage[] = "/help/block.php";
inline constexpr char unblockLinkText[] = "<font color=\"#b00000\">Как разблокировать?</font>";
inline constexpr char notActivated[] = "Учетная запись пользователя не активирована";
inline constexpr char authRetry[] = "Ошибка аутентификации. Попробуйте ещё раз";
inline constexpr char notInClosedTest[] = "Пользователь не участвует в ЗБТ";
inline constexpr char authFailed[] = "Ошибка аутентификации";
inline constexpr char unrecognisedAnswer[] = "От сервера получен нераспознанный ответ";
inline constexpr char undecodableAnswer[] = "Не удалось раскодировать ответ сервера";
inline constexpr char unparsableAnswer[] = "Не удалось разобрать структуру ответа сервера";
inline constexpr char noConnection[] = "Не удалось соединиться с сервером,\nпопробуйте еще раз.";
inline constexpr char gameNotStarted[] =
    "Нет доступа к файлам клиента игры,\nпопробуйте ещё раз\nили переустановите игру заново";

// Log lines.
inline constexpr char launchingGame[] = "Login OK. Launching game...";
inline constexpr char gotCaptcha[] = "Got capcha";
inline constexpr char captchaFailed[] = "Не удалось получить пульс. Ошибка";

// The exchange.
inline constexpr char payloadKind[] = "06";
inline constexpr int requestTimeoutMs = 30000;
inline constexpr int captchaKeyBytes = 20;
inline constexpr int absentErrno = 999;
inline constexpr char gameSessionArgument[] = "/vorlix_sid=";
inline constexpr char projectArgument[] = "/pid=";
inline constexpr char fileCheckAction[] = "check_file";

} // namespace LoginTexts
