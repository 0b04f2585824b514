<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>EnterCredentials</name>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Enter credentials</source>
        <translation>Введите логин и пароль</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>User login:</source>
        <translation>Пользовательский логин:</translation>
    </message>
    <message>
        <source>User password:</source>
        <translation>Пользовательский пароль:</translation>
    </message>
</context>
</TS>
