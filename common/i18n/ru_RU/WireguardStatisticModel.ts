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
</context>
</TS>
