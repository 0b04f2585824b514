<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>AgentTray</name>
    <message>
        <source>Inactive state</source>
        <translation>Неактивное состояние</translation>
    </message>
    <message>
        <source>Unauthorize</source>
        <translation>Разавторизоваться</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>Показать</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Выйти</translation>
    </message>
    <message>
        <source>Kavro Client</source>
        <translation>Kavro Client</translation>
    </message>
    <message>
        <source>Authorized</source>
        <translation>Авторизован</translation>
    </message>
    <message>
        <source>Authorization is in progress...</source>
        <translation>Идет авторизация...</translation>
    </message>
    <message>
        <source>2FA checking</source>
        <translation>Проверка второго фактора</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Connecting to the Service...</source>
        <translation>Подключение к Службе...</translation>
    </message>
    <message>
        <source>Unauthorized</source>
        <translation>Не авторизован</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Информация</translation>
    </message>
</context>
</TS>
