<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>UpdateManager</name>
    <message>
        <source>Create dir failed: %1</source>
        <translation>Не удалось создать каталог: %1</translation>
    </message>
    <message>
        <source>Download error: %1</source>
        <translation>Ошибка скачивания: %1</translation>
    </message>
    <message>
        <source>Failed to flush unwritten data to file</source>
        <translation>Не удалось зафиксировать данные файла</translation>
    </message>
    <message>
        <source>Failed to open installer file for writing: %1</source>
        <translation>Не удалось создать файл для установщика обновления: %1</translation>
    </message>
    <message>
        <source>Failed to write data to file</source>
        <translation>Не удалось записать данные в файл</translation>
    </message>
    <message>
        <source>Invalid URL for downloading update: %1</source>
        <translation>URL загрузки обновления недействителен: %1</translation>
    </message>
    <message>
        <source>Socket SSL errors: %1</source>
        <translation>Ошибка SSL сокета %1</translation>
    </message>
    <message>
        <source>The update installer failed to start</source>
        <translation>Установщик обновлений не запустился</translation>
    </message>
    <message>
        <source>The agent was not replaced by the update</source>
        <translation>Обновление не заменило агент</translation>
    </message>
    <message>
        <source>The update installer ended without a result</source>
        <translation>Установщик обновлений завершился без результата</translation>
    </message>
    <message>
        <source>The update installer failed with exit code %1</source>
        <translation>Установщик обновлений завершился с ошибкой, код %1</translation>
    </message>
    <message>
        <source>The update package is larger than %1 MB</source>
        <translation>Пакет обновления больше %1 МБ</translation>
    </message>
    <message>
        <source>The update package is not this agent&apos;s package</source>
        <translation>Пакет обновления не является пакетом этого агента</translation>
    </message>
    <message>
        <source>The update package is not signed by a trusted key</source>
        <translation>Пакет обновления не подписан доверенным ключом</translation>
    </message>
</context>
</TS>
