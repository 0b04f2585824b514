<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>QObject</name>
    <message>
        <source>Invalid SSO authorization state - impossible to generate token</source>
        <translation>SSO авторизация в некорректном состоянии - невозможно сгенерировать токен</translation>
    </message>
</context>
</TS>
