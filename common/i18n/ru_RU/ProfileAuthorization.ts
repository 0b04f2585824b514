<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>ProfileAuthorization</name>
    <message>
        <source>Authorization</source>
        <translation>Авторизация</translation>
    </message>
    <message>
        <source>Authorize</source>
        <translation>Авторизоваться</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>Форма</translation>
    </message>
    <message>
        <source>Select Profile</source>
        <translation>Выберите профиль</translation>
    </message>
    <message>
        <source>Unauthorize</source>
        <translation>Разавторизоваться</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Waiting for the credential store to be unlocked...</source>
        <translation>Ожидание разблокировки хранилища учётных данных...</translation>
    </message>
    <message>
        <source>The credential store is locked: the saved password cannot be read, so it is asked for.</source>
        <translation>Хранилище учётных данных заблокировано: сохранённый пароль не удаётся прочитать, поэтому он запрашивается.</translation>
    </message>
    <message>
        <source>The credential store is unavailable: the saved password cannot be read, so it is asked for.</source>
        <translation>Хранилище учётных данных недоступно: сохранённый пароль не удаётся прочитать, поэтому он запрашивается.</translation>
    </message>
</context>
</TS>
