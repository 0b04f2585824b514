<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>UserSession</name>
    <message>
        <source>2FA checking</source>
        <translation>Проверка 2FA</translation>
    </message>
    <message>
        <source>Agent is being updated, installer is downloading...</source>
        <translation>Агент обновляется, загружается установщик...</translation>
    </message>
    <message>
        <source>Agent is being updated, installer is launching...</source>
        <translation>Агент обновляется, запускается установщик...</translation>
    </message>
    <message>
        <source>Agent update canceled</source>
        <translation>Обновление агента отменено</translation>
    </message>
    <message>
        <source>Agent update failed: %1</source>
        <translation>Ошибка обновления агента: %1</translation>
    </message>
    <message>
        <source>Already unauthorized</source>
        <translation>Выход уже выполнен</translation>
    </message>
    <message>
        <source>Authorization canceled</source>
        <translation>Авторизация отменена</translation>
    </message>
    <message>
        <source>Authorization process started</source>
        <translation>Начат процесс авторизации</translation>
    </message>
    <message>
        <source>Not authorized</source>
        <translation>Не авторизован</translation>
    </message>
    <message>
        <source>Successfully authorized</source>
        <translation>Авторизация выполнена успешно</translation>
    </message>
    <message>
        <source>Successfully unauthorized</source>
        <translation>Выход выполнен успешно</translation>
    </message>
</context>
</TS>
