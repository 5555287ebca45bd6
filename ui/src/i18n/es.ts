import type { Messages } from "./en";

export const es = {
  campaign: {
    selectCampaign: "Selecciona una campaña",
    loadFailed: "No se pudieron cargar tus campañas. Abre la lista de nuevo para reintentarlo.",
  },
  login: {
    title: "Recorder",
    description:
      "Graba y transcribe tus sesiones de rol. Conecta tu cuenta de Ravlin para empezar.",
    connectButton: "Conectar con Ravlin",
    openingBrowser: "Abriendo el navegador...",
    helpText: "Esto abrirá tu navegador para autenticarte.",
    helpTextRedirect: "Volverás aquí automáticamente.",
    unsolicitedLink:
      "Llegó un enlace de inicio de sesión que esta aplicación no pidió, así que se ignoró. Pulsa el botón para iniciar sesión.",
    signInRefused:
      "No se pudo iniciar sesión: el enlace fue rechazado o ya se usó. Pulsa el botón para intentarlo de nuevo.",
    signedInLink:
      "Llegó un enlace de inicio de sesión mientras {email} tiene la sesión iniciada, así que se ignoró. Para usar otra cuenta, desconéctate primero en Ajustes.",
    signedInLinkNoEmail:
      "Llegó un enlace de inicio de sesión mientras una cuenta tiene la sesión iniciada, así que se ignoró. Para usar otra cuenta, desconéctate primero en Ajustes.",
    signedInLinkSetup:
      "Llegó un enlace de inicio de sesión mientras {email} tiene la sesión iniciada, así que se ignoró. Cuando termines la configuración inicial, podrás desconectarte en Ajustes para usar otra cuenta.",
    signedInLinkSetupNoEmail:
      "Llegó un enlace de inicio de sesión mientras una cuenta tiene la sesión iniciada, así que se ignoró. Cuando termines la configuración inicial, podrás desconectarte en Ajustes para usar otra cuenta.",
    dismissNotice: "Descartar",
  },
  main: {
    audioLevels: "Niveles de Audio",
    microphone: "Micrófono",
    systemAudio: "Audio del Sistema",
    sessions: "Sesiones",
    systemAudioUnavailable: "Audio del sistema no disponible",
    systemAudioHint: "La captura de audio del sistema requiere macOS 14.2 o posterior.",
    systemAudioNoDataHint:
      "Se concedió el permiso de audio del sistema, pero no llegan datos de audio. Reinicia la app para activar la captura de audio del sistema.",
    systemAudioSilentHint:
      "El audio del sistema está activo pero solo produce silencio. Revisa el permiso de Grabación de Pantalla en Ajustes del Sistema → Privacidad y Seguridad y reinicia la app. Desarrolladores: hagan una compilación de depuración con los entitlements de audio aplicados para probar la captura de audio del sistema.",
    testAudio: "Probar audio",
    stopTest: "Detener prueba",
    selectCampaignToRecord: "Selecciona una campaña para empezar a grabar",
  },
  settings: {
    title: "Ajustes",
    account: "Cuenta",
    audioProcessing: "Procesamiento de Audio",
    noiseSuppression: "Supresión de Ruido",
    noiseSuppressionDesc: "Reduce el ruido de fondo",
    voiceIsolation: "Aislamiento de Voz",
    voiceIsolationDesc: "Prioriza las voces humanas",
    musicSuppressionBeta: "Supresión de Música (Beta)",
    musicSuppressionDesc: "Filtra la música de fondo",
    suppressionLevel: "Nivel de Supresión",
    volumeMix: "Mezcla de Volumen",
    micVolume: "Volumen del Micrófono",
    systemVolume: "Volumen del Sistema",
    upload: "Subida",
    autoUploadDesc: "Subir automáticamente cuando esté listo",
    chunkDuration: "Duración del Chunk",
    keepLocalBackupDesc: "Mantener copia local (24h)",
    connectedAs: "Conectado como: {email}",
    connected: "Conectado",
    language: "Idioma",
    resetSetup: "Repetir Configuración Inicial",
    disconnect: "Desconectar",
    duration5m: "5 minutos",
    duration10m: "10 minutos",
    duration15m: "15 minutos",
  },
  recording: {
    idle: "Listo para grabar",
    recording: "Grabando",
    paused: "En pausa",
    stopping: "Deteniendo...",
    problem: "problema detectado",
    problemAlert:
      "Algo salió mal durante la grabación: puede faltar parte del audio. Detén la grabación para conservar lo capturado.",
    microphoneLost:
      "Se perdió el micrófono. La grabación continúa con el audio del sistema y retoma el micrófono en cuanto vuelva.",
    systemAudioLost:
      "Se perdió el audio del sistema. La grabación continúa con el micrófono y retoma el audio del sistema en cuanto vuelva.",
  },
  session: {
    recording: "Grabando...",
    uploading: "Subiendo...",
    completed: "Subida",
    failed: "Error al subir",
    retryFailed: "Reintentar",
    namePlaceholder: "Nombre de la sesión",
    deleteLocal: "Eliminar del grabador",
    rename: "Renombrar",
    openInRavlin: "Abrir en Ravlin",
  },
  devices: { defaultMicrophone: "Micrófono Predeterminado", defaultSuffix: "(Predeterminado)" },
  setup: {
    title: "Bienvenido a Ravlin Recorder",
    subtitle: "Configuremos tu audio antes de que empieces a grabar.",
    stepOf: "Paso {current} de {total}",
    next: "Siguiente",
    done: "Empezar a Grabar",
    micPermission: {
      title: "Permiso del Micrófono",
      description: "Necesitamos acceso a tu micrófono para grabar audio.",
      requesting: "Solicitando permiso...",
      granted: "¡Acceso al micrófono concedido!",
      denied:
        "Acceso al micrófono denegado. Permite el acceso en Ajustes del Sistema > Privacidad y Seguridad > Micrófono.",
      action: "Permitir Micrófono",
    },
    deviceSelection: {
      title: "Selecciona Tu Micrófono",
      description: "Elige qué micrófono quieres usar para grabar.",
    },
    systemAudio: {
      title: "Captura de Audio del Sistema",
      description: "Captura los sonidos y la música del juego junto con tu micrófono.",
      available: "¡La captura de audio del sistema está disponible!",
      unavailable: "Se necesita el permiso de Captura de Audio.",
      howTo:
        "Aparecerá un diálogo del sistema pidiendo el permiso de Captura de Audio. Si no aparece:",
      step1: "Abre Ajustes del Sistema",
      step2: "Ve a Privacidad y Seguridad → Grabación de Audio",
      step3: "Busca Ravlin Recorder en la lista",
      step4: "Activa el interruptor y reinicia la app",
      restartNote: "Puede que tengas que reiniciar la app después de conceder el permiso.",
      requestPermission: "Conceder Permiso",
      checking: "Comprobando...",
      optional: "Este paso es opcional — aún puedes grabar solo con tu micrófono.",
      skipLabel: "Continuar sin audio del sistema",
      silentHint:
        "No se detecta audio del sistema ahora mismo. Si el audio del sistema no se captura durante la grabación, prueba a quitar y volver a añadir la app en Ajustes del Sistema → Privacidad y Seguridad → Grabación de Audio del Sistema.",
    },
    alert: {
      micRevoked:
        "Se revocó el permiso del micrófono. Vuelve a activarlo en Ajustes del Sistema para seguir grabando.",
      deviceMissing:
        "El micrófono seleccionado ya no está disponible. Selecciona otro dispositivo.",
      systemAudioDenied:
        "La captura de audio del sistema no está disponible. Concede el permiso de Captura de Audio en Ajustes del Sistema → Privacidad y Seguridad.",
      dismiss: "Descartar",
    },
  },
  update: {
    ready: "La versión {version} del Recorder está lista.",
    readyAfterRecording: "La versión {version} está lista. Se instalará cuando termines de grabar.",
    restart: "Reiniciar y actualizar",
  },
} satisfies Messages;
