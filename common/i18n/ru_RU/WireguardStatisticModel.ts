<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>WireguardStatisticModel</name>
    <message>
        <source>Dropped</source>
        <translation>Сброшено</translation>
    </message>
    <message>
        <source>Handshake</source>
        <translation>Подтверждение</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>Получено</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>Отправлено</translation>
    </message>
    <message>
        <source>Session</source>
        <translation>Сессия</translation>
    </message>
    <message>
        <source>Wireguard Statistic</source>
        <translation>Статистика Wireguard</translation>
    </message>
    <message numerus="yes">
        <source>bytes</source>
        <translation>
            <numerusform>байт</numerusform>
            <numerusform>байта</numerusform>
            <numerusform>байт</numerusform>
        </translation>
    </message>
    <message>
        <source>KiB</source>
        <translation>КиБ</translation>
    </message>
    <message>
        <source>MiB</source>
        <translation>МиБ</translation>
    </message>
    <message>
        <source>GiB</source>
        <translation>ГиБ</translation>
    </message>
    <message>
        <source>TiB</source>
        <translation>ТиБ</translation>
    </message>
    <message>
        <source>PiB</source>
        <translation>ПиБ</translation>
    </message>
    <message>
        <source>EiB</source>
        <translation>ЭиБ</translation>
    </message>
</context>
</TS>
