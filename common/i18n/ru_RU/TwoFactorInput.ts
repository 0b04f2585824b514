<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>TwoFactorInput</name>
    <message>
        <source>2FA code</source>
        <translation>Код 2FA</translation>
    </message>
    <message>
        <source>2FA input</source>
        <translation>Ввод второго фактора</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>Подтвердить</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>Форма</translation>
    </message>
</context>
</TS>
