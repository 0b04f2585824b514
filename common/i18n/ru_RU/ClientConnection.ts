<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>ClientConnection</name>
    <message>
        <source>Application is already running</source>
        <translation>Приложение уже запущено</translation>
    </message>
    <message>
        <source>Error connecting Kavro Device VPN. %1</source>
        <translation>Ошибка подключения Kavro Device VPN. %1</translation>
    </message>
    <message>
        <source>Kavro Device VPN connected. %1</source>
        <translation>Kavro Device VPN подключен. %1</translation>
    </message>
    <message>
        <source>Kavro Device VPN connecting. %1</source>
        <translation>Kavro Device VPN подключается. %1</translation>
    </message>
    <message>
        <source>Kavro Device VPN disconnected. %1</source>
        <translation>Kavro Device VPN отключен. %1</translation>
    </message>
    <message>
        <source>Wrong request</source>
        <translation>Неверный запрос</translation>
    </message>
    <message>
        <source>Unable to restore DNS servers. This is tried again at the next connection and at the next start of the service.</source>
        <translation>Не удалось восстановить DNS-серверы. Попытка будет повторена при следующем подключении и при следующем запуске службы.</translation>
    </message>
</context>
</TS>
