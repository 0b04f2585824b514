<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>Authorization</name>
    <message>
        <source>2FA checking</source>
        <translation>Проверка 2FA</translation>
    </message>
    <message>
        <source>Connected to the Service</source>
        <translation>Подключено к службе</translation>
    </message>
    <message>
        <source>Connecting to the Service</source>
        <translation>Подключение к службе</translation>
    </message>
    <message>
        <source>Failed to start SSO authorization: '%1'</source>
        <translation>Не удалось начать SSO авторизацию: '%1'</translation>
    </message>
    <message>
        <source>Failed to start password authorization: '%1'</source>
        <translation>Не удалось начать авторизацию по паролю: '%1'</translation>
    </message>
    <message>
        <source>Failed to start unauthorization: '%1'</source>
        <translation>Не удалось начать выход: '%1'</translation>
    </message>
    <message>
        <source>Message from the Service: '%1'</source>
        <translation>Сообщение от службы: '%1'</translation>
    </message>
    <message>
        <source>Reconnecting after the error: '%1'</source>
        <translation>Повторное подключение после ошибки: '%1'</translation>
    </message>
    <message>
        <source>Reconnection request canceled</source>
        <translation>Запрос на повторное подключение отменён</translation>
    </message>
    <message>
        <source>Restarting the connection to the Service</source>
        <translation>Перезапуск подключения к службе</translation>
    </message>
    <message>
        <source>SSO authorization context is not allocated</source>
        <translation>Контекст SSO авторизации не создан</translation>
    </message>
    <message>
        <source>SSOGenToken failed: '%1'</source>
        <translation>Ошибка SSOGenToken: '%1'</translation>
    </message>
    <message>
        <source>Server is empty</source>
        <translation>Сервер не указан</translation>
    </message>
    <message>
        <source>domain is empty</source>
        <translation>домен не указан</translation>
    </message>
    <message>
        <source>login is empty</source>
        <translation>логин не указан</translation>
    </message>
    <message>
        <source>no connection to the Service</source>
        <translation>нет подключения к службе</translation>
    </message>
    <message>
        <source>password is empty</source>
        <translation>пароль не указан</translation>
    </message>
    <message>
        <source>runtime error: failed to convert ProfileInfoBase to concrete profile</source>
        <translation>ошибка выполнения: не удалось преобразовать ProfileInfoBase в конкретный профиль</translation>
    </message>
</context>
</TS>
