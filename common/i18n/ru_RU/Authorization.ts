<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>Authorization</name>
    <message>
        <source>Connecting to the Service</source>
        <translation>Подключение к Службе</translation>
    </message>
    <message>
        <source>Connected to the Service</source>
        <translation>Подключён к Службе</translation>
    </message>
    <message>
        <source>Restarting the connection to the Service</source>
        <translation>Перезапуск подключения к Службе</translation>
    </message>
    <message>
        <source>Reconnecting after the error: '%1'</source>
        <translation>Переподключение после ошибки: '%1'</translation>
    </message>
    <message>
        <source>Reconnection request canceled</source>
        <translation>Запрос на повторное подключение отменен</translation>
    </message>
    <message>
        <source>Message from the Service: '%1'</source>
        <translation>Сообщение от Службы: '%1'</translation>
    </message>
    <message>
        <source>2FA checking</source>
        <translation>Проверка второго фактора</translation>
    </message>
    <message>
        <source>SSO authorization context is not allocated</source>
        <translation>Контекст авторизации SSO не аллоцирован</translation>
    </message>
    <message>
        <source>SSOGenToken failed: '%1'</source>
        <translation>SSOGenToken завершился с ошибкой: '%1'</translation>
    </message>
    <message>
        <source>Failed to start password authorization: '%1'</source>
        <translation>Не удалось начать парольную авторизацию: '%1'</translation>
    </message>
    <message>
        <source>Failed to start SSO authorization: '%1'</source>
        <translation>Не удалось начать SSO авторизацию: '%1'</translation>
    </message>
    <message>
        <source>Failed to start unauthorization: '%1'</source>
        <translation>Не удалось начать деавторизацию: '%1'</translation>
    </message>
    <message>
        <source>no connection to the Service</source>
        <translation>связь со Службой не установлена</translation>
    </message>
    <message>
        <source>login is empty</source>
        <translation>логин не задан</translation>
    </message>
    <message>
        <source>password is empty</source>
        <translation>пароль не задан</translation>
    </message>
    <message>
        <source>Server is empty</source>
        <translation>Сервер не задан</translation>
    </message>
    <message>
        <source>domain is empty</source>
        <translation>домен пуст</translation>
    </message>
    <message>
        <source>runtime error: failed to convert ProfileInfoBase to concrete profile</source>
        <translation>ошибка времени выполнения: не удалось преобразовать ProfileInfoBase в конкретный профиль</translation>
    </message>
</context>
</TS>
